// Library-internal declarations: the handle, the storage method table, the
// locks and the layout operations shared by the library's source files.
#ifndef CLOG_INTERNAL_H
#define CLOG_INTERNAL_H

#include "clog.h"
#include "format.h"

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

// The fast paths: newlines looked for with SSE2, and hex digits worked on a
// word at a time where the bytes lie little-endian. Defining CLOG_PORTABLE
// (the CMake option of that name) builds their portable twins instead, as a
// machine without SSE2 or a big-endian one would, so that those are tested
// too.
#if defined(__SSE2__) && defined(__GNUC__) && !defined(CLOG_PORTABLE)
#define CLOG_FAST_NEWLINES 1
#else
#define CLOG_FAST_NEWLINES 0
#endif
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && !defined(CLOG_PORTABLE)
#define CLOG_FAST_HEX 1
#else
#define CLOG_FAST_HEX 0
#endif

// Storage method table. The nine operation slots are filled by an installer
// (fileOpen, mmapOpen); every slot takes the table itself first. The
// operations never call them for slot bytes directly: they go through the
// slot access below, which picks the view or the transfers.
struct Delegator {
    int (*write)(Delegator *d, const void *buf, uint32_t len);
    int (*writeChar)(Delegator *d, int ch, uint32_t count);
    int (*read)(Delegator *d, void *buf, uint32_t len);
    int (*seek)(Delegator *d, uint32_t offset);
    int (*flush)(Delegator *d);
    int (*close)(Delegator *d);
    // Called right after the outermost file lock acquisition and right
    // before the outermost release: a method keeps no data across them.
    // NULL when the method needs nothing.
    int (*begin)(Delegator *d);
    void (*end)(Delegator *d);
    // Where the method holds the file in memory (the mapping): the address of
    // the len bytes at offset, to build or read a slot in place, or NULL when
    // they lie outside. NULL when the method has no such view (the stream).
    char *(*view)(Delegator *d, uint32_t offset, uint32_t len);

    int accessMode;      // 1 = stream-backed, anything else = mapping-backed
    void *handle;        // the stream, or the base of the mapping
    uint32_t mapLength;  // bytes the file must cover (the header's size); mapped bytes
    uint32_t cursor;     // the offset last sought (where the next transfer goes)
    int fd;              // descriptor under the method
    int ownsFd;          // 1 when close() also closes fd (the stream does)
    // Stream-backed: a seek only notes the offset in cursor (seekPending);
    // the next transfer goes there. streamAt is where the stream stands (-1
    // when not known), lastTransfer what it did last (0 nothing, 1 read, 2
    // write).
    int seekPending;
    long long streamAt;
    int lastTransfer;
    // 1 while the outermost file lock's own range proved that the file
    // covers mapLength bytes (clogSafeFileLock): begin need not ask again.
    int coverChecked;
};

// The log handle. Every field is read and written only while the calling
// thread holds the process lock; the slot bytes only while the handle also
// holds its file lock. Locks are taken in the order process lock, then file
// lock, and released in the reverse order.
struct ClogObject {
    char *fileName;      // owned copy of the path; NULL when no log is open
    int fd;              // -1 when closed
    Delegator delegator;
    int openMode;        // O_RDONLY or O_RDWR; O_RDONLY (0) when closed
    int isValid;         // 1 once the geometry is known
    uint32_t relBase;    // sequence number of relative record 0
    uint32_t firstSeq;   // oldest record, as last found
    uint32_t firstSlot;
    int firstKnown;      // 1 once firstSeq at firstSlot is known to be the oldest
    uint32_t lastSlot;   // slot of the newest record's last chunk
    // Both ends as a read last found them, and the record header then in the
    // slot after the newest record's last chunk (see clogEndsStand); slots:
    // where the slots lay in place then (NULL through the method), for hints
    // to the processor only.
    struct {
        uint32_t firstSlot, firstSeq, lastSlot, lastSeq;
        unsigned char after[clogfmt::kTextRecHeader];
        const char *slots;
        bool valid;
    } endsSeen;
    uint16_t lineLength; // L
    uint32_t numLines;   // N
    int isTextFormat;
    int isEmpty;
    int isLocalFile;     // 0: record locks are skipped (nfs)
    // 1 when the file ended where the log does as the handle opened or laid
    // it out, on a file system that keeps sizes in the kernel: its locks may
    // then check the size with their range (clogSafeFileLock) and still start
    // at the first byte.
    int sizedLock;
    int lockDepth;       // nesting of this handle's file lock
    short lockType;      // F_RDLCK or F_WRLCK while held
    int numRetries;      // lock budget in milliseconds (0: no limit)
    uint32_t createTime;
    // While the file lock is held: slot 0 in the storage method's view when
    // the view covers every slot, else NULL (the slots go through the
    // method's transfers). Chosen at the outermost acquisition.
    char *slotView;
    // The header bytes that name this log (form, size, slot length and, in
    // the text form, the creation time), as the handle found or wrote them;
    // headerLen 0 when the handle never laid the file out (a creation that
    // did not get the write lock). Every operation's outermost file lock
    // compares them with the file's.
    unsigned char headerImage[30];
    uint8_t headerLen;
};

// Decoded headers.
struct ClogFileHeader {
    uint32_t magic;
    uint32_t fileSize;
    uint16_t lineLength;
};

struct ClogRecHeader {
    uint32_t seq;
    uint16_t len;
};

// Empties the method table: no operation slot is left to call.
inline void clogClearSlots(Delegator *d) {
    d->write = nullptr;
    d->writeChar = nullptr;
    d->read = nullptr;
    d->seek = nullptr;
    d->flush = nullptr;
    d->close = nullptr;
    d->begin = nullptr;
    d->end = nullptr;
    d->view = nullptr;
}

// ---- Handle and locks (handle.cc) ----
void clogInit(ClogObject *h);
int clogSafeMutexLock();
int clogSafeMutexUnlock();
// Whether the calling thread holds the process lock (is inside the library).
bool clogHoldsProcessLock();
// What a file lock is taken for: an operation on a log, or laying out a new
// file, which a laid-out log's checks (the file covers the mapping) would
// refuse as it is extended only under the lock.
enum class ClogLockFor { Log, Layout };
int clogSafeFileLock(ClogObject *h, short type, ClogLockFor purpose = ClogLockFor::Log);
int clogSafeFileUnlock(ClogObject *h);
int clogIsLocalFile(ClogObject *h);
// 1 where the file lies on a file system whose sizes the kernel keeps itself
// (a disk or memory one), so that the file lock can check the size.
int clogKernelKeepsSize(ClogObject *h);
// Releases everything an open handle owns: the method, the descriptor and
// the path. Leaves the other fields alone.
void clogReleaseFile(ClogObject *h);
// Closes a log the handle still holds before another is created or opened
// on it, keeping the caller's choice of storage method.
void clogDropLog(ClogObject *h);
// 1 while the handle holds a log that operations can work on.
inline bool clogHasLog(const ClogObject *h) { return h->isValid && h->numLines > 0; }

// 0 while the file under d still covers d->mapLength bytes. A file shortened
// behind the handle's back (an in-place truncation, a copy-and-truncate
// rotation) is not the log any more: through the mapping, an access past its
// new end would kill the process.
//
// The size is read the cheapest exact way. Mostly the file lock's own range
// has checked it already (coverChecked). Otherwise, where no bytes move
// through the descriptor's offset (the mapping), a seek to the end reports
// it; fstat would report it too, but asking for the file's times makes the
// time update after the append take a slower path. A stream keeps its own
// idea of that offset, so it gets fstat.
inline int clogCheckCovered(const Delegator *d) {
    if (d->coverChecked) return 0;
    off_t size;
    if (d->accessMode == 1) {
        struct stat st;
        if (fstat(d->fd, &st) != 0) return -1;
        size = st.st_size;
    } else if ((size = lseek(d->fd, 0, SEEK_END)) < 0) {
        return -1;
    }
    return size < static_cast<off_t>(d->mapLength) ? CLOG_ERR_NOTCLOG : 0;
}

// The header bytes that identify a log: the first 30 of the text form (up to
// the space after the creation time), the first 10 of the binary form.
constexpr size_t kClogTextHeaderId = 30;
constexpr size_t kClogBinHeaderId = 10;
// Notes the identifying bytes of block (the file's first bytes) in the handle.
void clogNoteHeader(ClogObject *h, const unsigned char *block, int isTextFormat);
// 0 while the file's header still names the log the handle holds; else
// CLOG_ERR_NOTCLOG (re-created in place, replaced, or never laid out by this
// handle), or -1 when it cannot be read. Reads only. whole: the storage
// method's view of the file from its first byte, or NULL.
int clogCheckHeader(ClogObject *h, const char *whole);

// Scratch room for one slot: on the stack for the usual slot sizes, on the
// heap beyond. get() is NULL when the heap is short.
class ClogSlotBuffer {
public:
    explicit ClogSlotBuffer(uint32_t len)
        : p_(len <= sizeof small_ ? small_ : (big_.reset(new (std::nothrow) char[len]), big_.get())) {}
    char *get() const { return p_; }
    ClogSlotBuffer(const ClogSlotBuffer &) = delete;
    ClogSlotBuffer &operator=(const ClogSlotBuffer &) = delete;

private:
    char small_[4096];
    std::unique_ptr<char[]> big_;
    char *p_;
};

// Scoped process lock.
class ClogProcessLock {
public:
    ClogProcessLock() { clogSafeMutexLock(); }
    ~ClogProcessLock() { clogSafeMutexUnlock(); }
    ClogProcessLock(const ClogProcessLock &) = delete;
    ClogProcessLock &operator=(const ClogProcessLock &) = delete;
};

// Scoped file lock; released on destruction only when it was obtained.
// Declare it after the ClogProcessLock so that it is released first.
class ClogFileLock {
public:
    ClogFileLock(ClogObject *h, short type, ClogLockFor purpose = ClogLockFor::Log)
        : h_(h), status_(clogSafeFileLock(h, type, purpose)) {}
    ~ClogFileLock() {
        if (status_ == 0) clogSafeFileUnlock(h_);
    }
    int status() const { return status_; }
    ClogFileLock(const ClogFileLock &) = delete;
    ClogFileLock &operator=(const ClogFileLock &) = delete;

private:
    ClogObject *h_;
    int status_;
};

// ---- Creation (create.cc) ----
// clog_new_file on a descriptor already open read-write on path, which the
// handle then owns (closed on failure as clog_new_file closes its own).
int clogNewFileOnFd(ClogObject *h, const char *path, int fd, uint32_t size, uint32_t lineSize);

// ---- Layout (layout.cc) ----
void clogULToHexStr(uint32_t value, char *buf, int nbytes);
uint32_t clogHexStrToUL(const char *str);
// clogHexStrToUL that stops at a NUL or after n bytes, whichever comes first.
uint32_t clogHexSpanToUL(const char *str, size_t n);
void clogReplaceChars(char *buf, char from, char to, int n);
uint32_t clogAbsLineToPos(const ClogObject *h, uint32_t slot);

// The digits the format writes, "0" to "9" and "a" to "f", n of them (8 or
// 4) at p, most significant first: their value, or false when a byte is not
// one of them. Eight bytes are looked at together where the machine's byte
// order allows.
template <int n>
inline bool clogWrittenHex(const char *p, uint32_t *out) {
#if CLOG_FAST_HEX
    using Word = std::conditional_t<n == 8, uint64_t, uint32_t>;
    constexpr Word ones = static_cast<Word>(0x0101010101010101ull), high = ones * 0x80;
    Word x;
    std::memcpy(&x, p, sizeof x); // the first digit in the lowest byte
    // The value of each byte as a digit (0 to 24 whatever the byte), then
    // that value written again: only the digits come back as they were.
    Word v = (x & ones * 0x0f) + (x >> 6 & ones) * 9;
    const Word above9 = (v + ones * 0x76) >> 7 & ones;
    if (((v + ones * 0x70) & high) != 0 || v + ones * '0' + above9 * 39 != x) return false;
    // Pairs of digit values, then quads, most significant first.
    v = (v << 4 | v >> 8) & static_cast<Word>(0x00ff00ff00ff00ffull);
    v = (v << 8 | v >> 16) & static_cast<Word>(0x0000ffff0000ffffull);
    if constexpr (n == 8) v = v << 16 | v >> 32;
    *out = static_cast<uint32_t>(v);
    return true;
#else
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
        const int c = static_cast<unsigned char>(p[i]);
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else return false;
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    *out = value;
    return true;
#endif
}

// A text-form record header that is not as the appender writes it (a blank
// slot, other digits, a damaged header), read as the format has always been.
ClogRecHeader clogDecodeOddTextHeader(const char *image);

// Decodes a record header from the first bytes of a slot image (16 in the
// text form, 8 in the binary form); the image is not changed. Inline, since
// every walk decodes a header at each step.
inline ClogRecHeader clogDecodeRecHeader(const char *image, int isTextFormat) {
    using namespace clogfmt;
    if (!isTextFormat) {
        const auto *p = reinterpret_cast<const unsigned char *>(image);
        return ClogRecHeader{getBE32(p), getBE16(p + 4)};
    }
    uint32_t seq, len;
    if (image[9] == ' ' && image[14] == ' ' && clogWrittenHex<8>(image + kTextSeqAt, &seq) &&
        clogWrittenHex<4>(image + kTextLenAt, &len))
        return ClogRecHeader{seq, static_cast<uint16_t>(len)};
    return clogDecodeOddTextHeader(image);
}

// The sequence number of a record header that carries one plainly (in the
// text form: eight digits as the appender writes them, then the space), as
// clogDecodeRecHeader would decode it; false for a blank slot, and for any
// header only the full decoding can read.
inline bool clogWrittenSeq(const char *image, int isTextFormat, uint32_t *seq) {
    using namespace clogfmt;
    if (isTextFormat) return image[9] == ' ' && clogWrittenHex<8>(image + kTextSeqAt, seq);
    const auto *p = reinterpret_cast<const unsigned char *>(image);
    *seq = getBE32(p);
    return *seq != 0 || getBE16(p + 4) != 0;
}
int clogGetHeader(ClogObject *h, ClogFileHeader *hdr, uint32_t *createTime, int *isTextFormat);
// Decodes an 84-byte header block (bytes past `have` count as NUL).
int clogDecodeHeader(const unsigned char *block, size_t have, ClogFileHeader *hdr,
                     uint32_t *createTime, int *isTextFormat);

// Geometry of the handle's form.
inline uint32_t clogRecHeaderSize(const ClogObject *h) {
    return h->isTextFormat ? clogfmt::kTextRecHeader : clogfmt::kBinRecHeader;
}
// F: text bytes of a final chunk; K: text bytes of a continued chunk. Both
// may be zero or negative in tiny slots.
inline long clogFinalCapacity(const ClogObject *h) {
    return static_cast<long>(h->lineLength) - (h->isTextFormat ? clogfmt::kTextMinSlot : clogfmt::kBinMinSlot);
}
inline long clogContinuedCapacity(const ClogObject *h) { return clogFinalCapacity(h) - 2; }

// ---- Slot access (slots.cc) ----
// The one way lookups, reads, appends and creation reach the slots. Slot
// counters are reduced modulo N. How the bytes are reached is chosen once per
// operation, under the lock (clogChooseSlotAccess): in place in the storage
// method's view of the file, or by seeking and transferring through the
// method. Without the file lock the transfers are used.

// Called at the outermost file lock acquisition, once the method is ready;
// whole: the method's view of the file from its first byte, or NULL.
void clogChooseSlotAccess(ClogObject *h, char *whole);
// Clears the choice at the outermost release: the view is not to be used
// unlocked.
inline void clogDropSlotAccess(ClogObject *h) { h->slotView = nullptr; }

// The slot's bytes in the view, or NULL when this operation's slots go
// through the method.
inline char *clogSlotInView(const ClogObject *h, uint32_t slot) {
    if (!h->slotView) return nullptr;
    if (slot >= h->numLines) slot %= h->numLines;
    return h->slotView + size_t{slot} * h->lineLength;
}

// The raw record header bytes of a slot (16 text, 8 binary): in place, or
// read into scratch. *rc is 0 or the method's status.
const char *clogRecHeaderThrough(ClogObject *h, uint32_t slot, char *scratch, int *rc);
inline const char *clogRecHeaderBytes(ClogObject *h, uint32_t slot, char *scratch, int *rc) {
    if (const char *p = clogSlotInView(h, slot)) {
        *rc = 0;
        return p;
    }
    return clogRecHeaderThrough(h, slot, scratch, rc);
}

// The record header of a slot; reads only its first 16 (text) or 8 (binary)
// bytes, as a binary slot may be shorter than 16 and the last one must not be
// read past. CLOG_NOLINES for a blank slot, or the method's failure status.
int clogGetRecHeader(ClogObject *h, uint32_t slot, ClogRecHeader *out);

// The L bytes of a slot: in place (valid until the file lock is released),
// or read into scratch (L bytes). *rc is 0 or the method's status.
const char *clogReadSlotThrough(ClogObject *h, uint32_t slot, char *scratch, int *rc);
inline const char *clogSlotBytes(ClogObject *h, uint32_t slot, char *scratch, int *rc) {
    if (const char *p = clogSlotInView(h, slot)) {
        *rc = 0;
        return p;
    }
    return clogReadSlotThrough(h, slot, scratch, rc);
}

// Stores L bytes of image as the slot, in one copy also in place: an image
// built in the slot itself would leave, to a writer killed while building
// it, a new header standing over another line's text.
int clogWriteSlotThrough(ClogObject *h, uint32_t slot, const char *image);
inline int clogPutSlot(ClogObject *h, uint32_t slot, const char *image) {
    if (char *p = clogSlotInView(h, slot)) {
        std::memcpy(p, image, h->lineLength);
        return 0;
    }
    return clogWriteSlotThrough(h, slot, image);
}

// Marks the chunk in a slot as the first surviving chunk of a line whose
// first chunks were overwritten (format.h); touches those two bytes only.
int clogMarkHeadless(ClogObject *h, uint32_t slot);

// ---- Lookups (lookup.cc), called with both locks held ----
int clogFindFirst(ClogObject *h, uint32_t *seq);
int clogFindLast(ClogObject *h, uint32_t *seq);
// Before the first lookups of a freshly opened log (cached positions 0):
// points the caches next to the newest record, found by bisection, so that
// the lookups' walks confirm it in a few header reads. On a log the
// appender did not write the guess may be wrong: the walks then decide.
void clogGuessEnds(ClogObject *h);
// The ends a read found are kept with the record header of the slot after
// the newest record: every append, by any writer, first writes that slot,
// with a number it did not hold. While the header reads as it did, nothing
// was appended and the ends stand. clogNoteEnds keeps them after both
// lookups succeeded on a log holding lines (newest: the newest's number);
// clogForgetEnds wherever the cached positions are set anew.
void clogNoteEnds(ClogObject *h, uint32_t newest);
inline void clogForgetEnds(ClogObject *h) { h->endsSeen.valid = false; }
// true, with the ends, when the ends noted still stand; false when they must
// be looked up, or with *rc the method's status when the header could not be
// read.
bool clogEndsStand(ClogObject *h, uint32_t *first, uint32_t *last, int *rc);

// ---- Appending (append.cc) ----
uint16_t clogParseBuffer(const char *buf, const char **next);
// clogParseBuffer without the 16-bit limit on the length.
size_t clogCutLine(const char *buf, const char **next);

// One clog_write_rec call in an append that may store several: its buffer,
// and what became of it (the status, and errno with a status of -1).
struct ClogCall {
    const char *buf = nullptr;
    int status = CLOG_OK;
    int error = 0;
    ClogCall *next = nullptr; // the call stored after this one
};
// Where the calls of one append come from besides the first (group commit's
// leader): more(ctx, last) may link calls that came meanwhile after `last`,
// the end of the list; nextRound(ctx, first), asked once the calls from
// `first` on are stored, flushed and dated and have their status, gives the
// first of another round of calls stored under the same locks, or NULL.
struct ClogCallSource {
    void (*more)(void *ctx, ClogCall *last);
    ClogCall *(*nextRound)(void *ctx, ClogCall *first);
    void *ctx;
};
// Under both locks: stores the calls' lines one call after another, from the
// slot after the newest, with one newest lookup, and one flush and one time
// update for each round of calls; every call gets its status. A storage
// failure ends the append: the calls after it in its round get it too, and
// no further round is asked for. src may be NULL.
void clogAppendLocked(ClogObject *h, ClogCall *first, const ClogCallSource *src);
// Takes both locks and appends as clogAppendLocked. When the handle cannot
// append or the file lock fails, only `first` gets that status (returned
// too), and src is never asked; otherwise returns 0.
int clogAppendUnderLocks(ClogObject *h, ClogCall *first, const ClogCallSource *src);
// One call appended on its own, as from a thread already inside the library.
int clogWriteAlone(ClogObject *h, const char *buf);

// ---- Group commit (groupcommit.cc) ----
// One call of a thread outside the library: joins the group of calls that
// the thread appending through h at the moment (the leader) stores with its
// own, or becomes that leader. Returns the call's own status.
int clogGroupCommit(ClogObject *h, const char *buf);
// For the child of a fork: forgets every group. Only the forking thread lives
// on in the child, and it was inside none of them, so their leaders and
// waiting calls are gone; the lock over the groups may have been held by one.
void clogGroupCommitAfterForkChild();
// For the tests: -1 while no leader is appending through h, else how many
// calls wait for it.
int clogGroupCommitWaiting(const ClogObject *h);

#endif
