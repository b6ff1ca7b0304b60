// Stream-backed storage method: positioned reads and writes on the
// descriptor, with buffers of the handle's own.
//
// The method keeps no file position of the descriptor's: every transfer
// names its offset (pread, pwrite), so handles inherited across fork, or
// several handles on one descriptor, never move each other. Bytes written
// are gathered into one run while they follow each other and go out at the
// flush, at the end of the operation, or before a write elsewhere, in whole
// slots, so that a process killed meanwhile leaves the slots before its last
// one whole and that one as the mapping's ordered store would (streamrun.cc).
// Reads look through the run, so they see what the operation wrote before it
// is out, and are served from a window of the file read ahead. Other
// processes write the file between our operations, so both buffers live only
// while the handle holds its file lock: dropped at the outermost acquisition,
// the run written out and dropped at the release.
#include "delegator.h"
#include "format.h"
#include "robust.h"
#include "slotstore.h"
#include "streamrun.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A run longer than this goes out before it grows further (at a boundary
// between two writes, so still in whole slots).
constexpr uint32_t kMostRun = 4u << 20;
// Bytes read ahead for a read that misses the window: a walk over record
// headers then costs one system call for many slots.
constexpr uint32_t kReadAhead = 4096;

// A growing byte buffer; the stream's run and window.
struct Bytes {
    char *p = nullptr;
    uint32_t len = 0, cap = 0;
    uint32_t at = 0; // the file offset of p[0]
    bool reserve(uint32_t want) {
        if (want <= cap) return true;
        uint32_t c = cap ? cap : 4096;
        while (c < want) c = c > UINT32_MAX / 2 ? want : c * 2;
        char *q = static_cast<char *>(std::realloc(p, c));
        if (!q) return false;
        p = q;
        cap = c;
        return true;
    }
    uint64_t end() const { return uint64_t{at} + len; }
    // Whether [off, off + n) lies wholly inside.
    bool holds(uint32_t off, uint32_t n) const { return off >= at && uint64_t{off} + n <= end(); }
};

// Where each write call's bytes start in the run.
struct Starts {
    uint32_t *p = nullptr;
    uint32_t n = 0, cap = 0;
    bool push(uint32_t v) {
        if (n == cap) {
            const uint32_t c = cap ? cap * 2 : 256;
            auto *q = static_cast<uint32_t *>(std::realloc(p, sizeof *p * c));
            if (!q) return false;
            p = q;
            cap = c;
        }
        p[n++] = v;
        return true;
    }
};

enum class Form { Unknown, Text, Binary };

struct Stream {
    int fd;
    bool writable;   // opened for writing (mode 1)
    Form form = Form::Unknown; // of the log, learned at the first operation
    uint32_t at = 0; // the offset last sought: where the next transfer goes
    Bytes run;       // written, not yet out
    Starts pieces;   // the run's write calls
    Bytes window;    // file bytes read ahead (valid while len > 0)
    char *view = nullptr; // the file mapped, for stores across page boundaries
    uint32_t failedAt = 0; // where the last write that failed stopped
    Delegator *d = nullptr; // the table, whose byte counts the stream keeps
    size_t viewLen = 0;
};

// The stream of a table, told where its table is now: a handle that takes
// another's fields whole (a reopen) moves the table, not the stream.
Stream *stream(Delegator *d) {
    Stream *s = static_cast<Stream *>(d->handle);
    s->d = d;
    return s;
}

int preadAll(int fd, char *buf, uint32_t len, uint32_t off, uint32_t *got) {
    const ssize_t have = clogsys::preadUpTo(fd, buf, len, static_cast<off_t>(off));
    if (have < 0) return -1;
    *got = static_cast<uint32_t>(have);
    return 0;
}

// Writes len bytes at off, going on after short writes. On failure (-1,
// errno) *wrote, when given, is how many bytes did go out.
int pwriteAll(int fd, const char *buf, uint32_t len, uint32_t off, uint32_t *wrote = nullptr) {
    size_t done;
    if (clogsys::pwriteAll(fd, buf, len, static_cast<off_t>(off), &done)) return 0;
    if (wrote) *wrote = static_cast<uint32_t>(done);
    return -1;
}

// Sends the run out and empties it (also when the write fails: those bytes
// must not reach the file later, outside the lock). The window is dropped,
// as the file under it changed.
int putAt(void *ctx, const char *buf, uint32_t len, uint32_t off) {
    Stream *s = static_cast<Stream *>(ctx);
    uint32_t wrote = 0;
    if (pwriteAll(s->fd, buf, len, off, &wrote) == 0) return 0;
    s->failedAt = off + wrote;
    return -1;
}

void dropView(Stream *s) {
    if (s->view) ::munmap(s->view, s->viewLen);
    s->view = nullptr;
    s->viewLen = 0;
}

// Stores len bytes (4 or 8) at p by one store instruction.
void storeWhole(char *p, const char *buf, uint32_t len) {
    clogslot::InPlace slot(p);
    if (len == 8) slot.store<8>(0, buf);
    else if (len == 4) slot.store<4>(0, buf);
    else slot.copy(0, buf, len);
}

// A store a write cannot make whole, as its bytes span a page boundary: one
// store instruction through a mapping of the file (whose pages its writes and
// reads share), kept to the close, made again when the file has grown past
// it. The store lies in a slot of a log the operation found whole, so inside
// the file. Where the file cannot be mapped whole, the two pages under the
// bytes are, for this store; where not even they can be, writes store them.
int storeAcrossAt(void *ctx, const char *buf, uint32_t len, uint32_t off) {
    Stream *s = static_cast<Stream *>(ctx);
    if (uint64_t{off} + len > s->viewLen) {
        dropView(s);
        struct stat st;
        if (::fstat(s->fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= uint64_t{off} + len) {
            void *m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, s->fd, 0);
            if (m != MAP_FAILED) {
                s->view = static_cast<char *>(m);
                s->viewLen = static_cast<size_t>(st.st_size);
            }
        }
    }
    if (s->view) {
        storeWhole(s->view + off, buf, len);
        return 0;
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    const uint32_t base = page > 0 ? off / static_cast<uint32_t>(page) * static_cast<uint32_t>(page) : 0;
    const size_t span = off - base + len;
    void *m = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd, static_cast<off_t>(base));
    if (m == MAP_FAILED) return pwriteAll(s->fd, buf, len, off);
    storeWhole(static_cast<char *>(m) + (off - base), buf, len);
    return ::munmap(m, span);
}
// A write cut short (a file size limit, a file system that returns short
// writes) may stop anywhere in a slot, leaving its new header and length
// over part new, part old text. The length of the slot it stopped in is
// emptied, so that the chunk names no text (a line cut short); where even
// that cannot be written the slot is left as the write left it. The run's
// pieces longer than a record header are slot images.
void emptyCutSlot(Stream *s, bool text) {
    const Bytes &r = s->run;
    const uint32_t H = clogfmt::recHeaderSize(text);
    if (s->failedAt == UINT32_MAX || s->failedAt <= r.at || s->failedAt >= r.end()) return;
    const uint32_t stop = s->failedAt - r.at;
    for (uint32_t i = 0; i < s->pieces.n; ++i) {
        const uint32_t from = s->pieces.p[i], to = i + 1 < s->pieces.n ? s->pieces.p[i + 1] : r.len;
        if (stop <= from || stop >= to) continue;
        if (to - from > H) {
            const char blank[2] = {text ? ' ' : '\0', '\0'};
            const int e = errno;
            pwriteAll(s->fd, blank, text ? 1 : 2, r.at + from + (text ? clogfmt::kTextLenAt : 4));
            errno = e;
        }
        return;
    }
}

int writeRun(Stream *s) {
    Bytes &r = s->run;
    if (r.len == 0) return 0;
    const int form = s->form == Form::Text ? 1 : s->form == Form::Binary ? 0 : -1;
    const ClogRunSink sink{putAt, storeAcrossAt, s};
    s->failedAt = UINT32_MAX;
    const int rc = clogWriteRunInSlots(form, r.p, r.at, r.len, s->pieces.p, s->pieces.n, sink);
    if (rc != 0 && form >= 0) emptyCutSlot(s, form != 0);
    // The bytes out: all of them, or the pieces before the one a failed
    // write stopped in (none when it is not known where).
    uint32_t out = rc == 0 ? r.len : 0;
    if (rc != 0 && s->failedAt != UINT32_MAX && s->failedAt > r.at) {
        for (uint32_t i = 0; i < s->pieces.n && s->pieces.p[i] <= s->failedAt - r.at; ++i) out = s->pieces.p[i];
    }
    s->d->stored = s->d->queued - r.len + out;
    r.len = 0;
    s->pieces.n = 0;
    s->window.len = 0;
    return rc;
}

// Room for len bytes at the stream's offset at the end of the run: the run
// goes out first when the bytes do not follow it or would make it too long.
// NULL (errno) when the run could not go out or the room not be had.
char *roomInRun(Stream *s, uint32_t len) {
    if (!s->writable) {
        errno = EBADF;
        return nullptr;
    }
    Bytes &r = s->run;
    if (r.len > 0 && (r.end() != s->at || r.len + uint64_t{len} > kMostRun)) {
        if (writeRun(s) != 0) return nullptr;
    }
    if (r.len == 0) r.at = s->at;
    if (!r.reserve(r.len + len) || !s->pieces.push(r.len)) {
        errno = ENOMEM;
        return nullptr;
    }
    char *p = r.p + r.len;
    r.len += len;
    s->at += len;
    return p;
}

int _fmWrite(Delegator *d, const void *buf, uint32_t len) {
    if (len == 0) return 0;
    char *p = roomInRun(stream(d), len);
    if (!p) return -1;
    std::memcpy(p, buf, len);
    d->queued += len;
    return 0;
}

int _fmWriteChar(Delegator *d, int ch, uint32_t count) {
    if (count == 0) return 0;
    char *p = roomInRun(stream(d), count);
    if (!p) return -1;
    std::memset(p, ch, count);
    d->queued += count;
    return 0;
}

// Copies the part of [off, off + len) that src holds into buf.
void overlay(const Bytes &src, char *buf, uint32_t off, uint32_t len) {
    const uint64_t from = off > src.at ? off : src.at;
    const uint64_t to = uint64_t{off} + len < src.end() ? uint64_t{off} + len : src.end();
    if (src.len == 0 || from >= to) return;
    std::memcpy(buf + (from - off), src.p + (from - src.at), to - from);
}

// The file's bytes [off, off + len): from the window, read ahead into it
// when they are not there. -1 when the file ends before them.
int fileBytes(Stream *s, char *buf, uint32_t off, uint32_t len) {
    Bytes &w = s->window;
    if (w.len == 0 || !w.holds(off, len)) {
        const uint32_t want = len > kReadAhead ? len : kReadAhead;
        if (!w.reserve(want)) {
            // No room to read ahead: read just the bytes asked for.
            uint32_t got;
            if (preadAll(s->fd, buf, len, off, &got) != 0) return -1;
            return got == len ? 0 : (errno = EIO, -1);
        }
        w.at = off;
        w.len = 0;
        uint32_t got;
        if (preadAll(s->fd, w.p, want, off, &got) != 0) return -1;
        w.len = got;
        if (got < len) {
            errno = EIO; // the file ends before the bytes asked for
            return -1;
        }
    }
    std::memcpy(buf, w.p + (off - w.at), len);
    return 0;
}

int _fmRead(Delegator *d, void *buf, uint32_t len) {
    if (len == 0) return 0;
    Stream *s = stream(d);
    char *out = static_cast<char *>(buf);
    // Bytes the run holds wholly need no file read.
    if (!s->run.holds(s->at, len) && fileBytes(s, out, s->at, len) != 0) return -1;
    overlay(s->run, out, s->at, len);
    s->at += len;
    return 0;
}

int _fmSeek(Delegator *d, uint32_t offset) {
    stream(d)->at = offset;
    return 0;
}

int _fmFlush(Delegator *d) { return writeRun(stream(d)); }

// The form from the binary magic at the start of the file (logs are created
// in the text form); laying out a new file takes no begin, so its own writes
// go out plainly.
Form formOf(int fd) {
    unsigned char magic[4];
    uint32_t got = 0;
    if (preadAll(fd, reinterpret_cast<char *>(magic), 4, 0, &got) != 0 || got < 4) return Form::Unknown;
    return clogfmt::getBE32(magic) == clogfmt::kBinMagic ? Form::Binary : Form::Text;
}

int _fmBegin(Delegator *d) {
    Stream *s = stream(d);
    s->run.len = 0;
    s->pieces.n = 0;
    s->window.len = 0;
    if (s->form == Form::Unknown) s->form = formOf(s->fd);
    return clogCheckCovered(d);
}

void _fmEnd(Delegator *d) {
    Stream *s = stream(d);
    writeRun(s);
    s->window.len = 0;
}

// Closes the descriptor with the stream, as a stream over it would.
int _fmClose(Delegator *d) {
    Stream *s = stream(d);
    int rc = writeRun(s);
    if (::close(s->fd) != 0) rc = -1;
    std::free(s->run.p);
    std::free(s->pieces.p);
    std::free(s->window.p);
    dropView(s);
    delete s;
    d->handle = nullptr;
    clogClearSlots(d);
    return rc;
}

} // namespace

extern "C" int fileOpen(Delegator *d, int fd, int mode) {
    if (fcntl(fd, F_GETFL) == -1) return -1; // not an open descriptor
    auto *s = new (std::nothrow) Stream;
    if (!s) {
        errno = ENOMEM;
        return -1;
    }
    s->fd = fd;
    s->writable = mode == 1;
    s->d = d;
    d->queued = d->stored = 0;
    d->viewStoresFinal = 0;
    d->handle = s;
    d->accessMode = kClogStreamAccess;
    d->mapLength = 0; // set by the caller once the log's size is known
    d->fd = fd;
    d->ownsFd = 1;
    d->write = _fmWrite;
    d->writeChar = _fmWriteChar;
    d->read = _fmRead;
    d->seek = _fmSeek;
    d->flush = _fmFlush;
    d->close = _fmClose;
    d->begin = _fmBegin;
    d->end = _fmEnd;
    d->view = nullptr;
    return 0;
}
