// ringverify: checks a circular log without changing it: the header, every
// slot's record header and fill, the numbering, the continuation chains.
// The file's bytes are read raw, under the library's read lock, not decoded
// by the library, which forgives damage that a check must see; the header
// and each slot are judged by the format module's strict checks, and only
// what spans slots is checked here.
#include "clog.h"
#include "clogtools.h"
#include "cmdline.h"
#include "robust.h"
#include "format.h"
#include "slotcheck.h"
#include "ringbuild.h"
#include "slotimage.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <array>
#include <fcntl.h>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

#if defined(__SSE2__) && !defined(CLOG_PORTABLE)
#define RINGVERIFY_SSE2 1
#include <emmintrin.h>
#else
#define RINGVERIFY_SSE2 0
#endif

using clogtools::fail;
using clogtools::failFile;
using clogtools::progname;

namespace {

void printUsage(FILE *to) {
    std::fprintf(to,
                 "Usage: %s [--json] LOG\n"
                 "       --json    : print one JSON object with the findings\n"
                 "       -h, --help: print this help\n"
                 "       --version : print the version\n"
                 "Exit status: 0 sound, 1 damaged, 2 not a log or not readable.\n",
                 progname());
}

// ---- The format ----

using clogfmt::kTextRecHeader;
using clogfmt::kTextSlotsAt;

// Reading: a batch of at most this many bytes, decoded as one block.
constexpr size_t kBatchBytes = 1 << 20;
// The reading threads read this many batches under one read lock: each
// hand-over of the lock between them costs a thread's wake-up, and the
// lock is held a little longer (2 MiB copied: about 0.1 ms).
constexpr size_t kBatchesLocked = 2;
// The start of the file read as a check begins: a log of one batch whole,
// its header, slots and filler.
constexpr uint64_t kStartBytes = clogfmt::kTextSlotsAt + kBatchBytes + clogfmt::kMaxSlot;
// Waiting for a busy lock, as the library does.
constexpr int kLockBudgetMs = 2000;
const char kLockBusy[] = "Could not lock file for reading: another process kept it locked.";
// A log written while it is scanned in several batches can look damaged
// where the batches meet; findings count once two scans agree, or when
// every scan made them.
constexpr int kMaxScans = 6;
// Readings of one check: the first from the layout a few record headers
// show, the next from the layout the one before found (a damaged log, or
// one written meanwhile).
constexpr int kMaxReadings = 3;

struct Geometry {
    bool text = true;
    uint32_t stated = 0; // the size the header states
    uint32_t L = 0;      // slot length
    uint32_t N = 0;      // slots wholly inside the file
    uint32_t slotsAt = 0;
    long F = 0, K = 0;   // text bytes of a final and of a continued chunk
    uint32_t created = 0;
    off_t fileSize = 0;
};

// The stages of a check, in the order their findings are listed.
enum class Stage { Header, Slot, Blank, Number, Wrap, Chain };

struct Finding {
    Stage stage;
    bool problem;     // damage; false for a note
    long slot;        // -1: the header
    bool haveSeq;
    uint32_t seq;
    std::string check;
    std::string text;
    bool operator==(const Finding &o) const {
        return stage == o.stage && problem == o.problem && slot == o.slot && haveSeq == o.haveSeq && seq == o.seq &&
               check == o.check && text == o.text;
    }
};

// Findings kept in full; past them only counted, so that a file damaged
// everywhere costs no more memory than a sound one.
constexpr size_t kMaxFindings = 100;

struct Report {
    std::vector<Finding> findings; // the first kMaxFindings
    size_t moreProblems = 0, moreNotes = 0;
    bool muted = false; // a slot read only as a neighbour says nothing
    // Findings only counted, as the report they go to lists no more.
    bool countOnly = false;
    uint32_t used = 0;
    bool any = false;
    uint32_t oldest = 0, newest = 0;
    bool operator==(const Report &o) const {
        return findings == o.findings && moreProblems == o.moreProblems && moreNotes == o.moreNotes &&
               used == o.used && any == o.any && oldest == o.oldest && newest == o.newest;
    }
    // Texts are turned into strings only for the findings kept.
    // The text may be given as a function that makes it.
    template <class Text>
    void add(Stage st, bool problem, long slot, bool haveSeq, uint32_t seq, const char *check, Text &&text) {
        if (muted) return;
        if (findings.size() >= kMaxFindings || countOnly) {
            ++(problem ? moreProblems : moreNotes);
            return;
        }
        if constexpr (std::is_invocable_v<Text>) findings.push_back({st, problem, slot, haveSeq, seq, check, text()});
        else findings.push_back({st, problem, slot, haveSeq, seq, check, std::string(text)});
    }
    // A finding made elsewhere, within the cap.
    void take(const Finding &f) {
        if (muted) return;
        if (findings.size() < kMaxFindings) findings.push_back(f);
        else ++(f.problem ? moreProblems : moreNotes);
    }
    // The same finding for `times` slots from `slot` on.
    void addTimes(uint32_t times, Stage st, bool problem, long slot, bool haveSeq, uint32_t seq, const char *check,
                  const std::string &text) {
        if (muted) return;
        uint32_t k = 0;
        for (; k < times && findings.size() < kMaxFindings && !countOnly; ++k)
            findings.push_back({st, problem, slot + k, haveSeq, seq, check, text});
        (problem ? moreProblems : moreNotes) += times - k;
    }
    template <class Text>
    void problem(Stage st, long slot, const char *check, Text &&text) {
        add(st, true, slot, false, 0, check, text);
    }
    template <class Text>
    void problem(Stage st, long slot, uint32_t seq, const char *check, Text &&text) {
        add(st, true, slot, true, seq, check, text);
    }
    template <class Text>
    void note(long slot, uint32_t seq, const char *check, Text &&text) {
        add(Stage::Chain, false, slot, true, seq, check, text);
    }
    size_t count(bool problems) const {
        size_t n = problems ? moreProblems : moreNotes;
        for (const Finding &f : findings) n += f.problem == problems;
        return n;
    }
    bool empty() const { return findings.empty() && moreProblems == 0 && moreNotes == 0; }
    // The findings of o after these, within the cap.
    void append(const Report &o) {
        for (const Finding &f : o.findings) take(f);
        moreProblems += o.moreProblems;
        moreNotes += o.moreNotes;
    }
    // In the order of the stages, each stage's findings as they were made.
    // Damaged numbers, some found only once the ring is closed, are listed by slot.
    void sort() {
        auto key = [](const Finding &f) { return std::make_pair(f.stage, f.stage == Stage::Number ? f.slot : 0); };
        std::stable_sort(findings.begin(), findings.end(),
                         [&](const Finding &a, const Finding &b) { return key(a) < key(b); });
    }
};

enum class Kind { Blank, Final, Continued, Unreadable };

struct Slot {
    Kind kind = Kind::Unreadable;
    uint32_t seq = 0;
    uint16_t len = 0;
    bool marked = false;
};

bool known(const Slot &s) { return s.kind == Kind::Final || s.kind == Kind::Continued; }

// Neighbouring chunks: the same line, or the next one.
bool follows(uint32_t before, uint32_t after) { return after == before || after == before + 1; }

// Whether chunk b goes on from chunk a as the appender writes them, so that
// no judgement of the pair finds anything: neither marked, b the next chunk
// of a's line (the length field K less, not empty) or the next line after
// a's last chunk.
inline bool goesOnPlainly(const Slot &a, const Slot &b, long K) {
    if (!known(a) || !known(b) || a.marked || b.marked) return false;
    if (a.kind == Kind::Final) return b.seq == a.seq + 1;
    return b.seq == a.seq && b.len != 0 && static_cast<long>(b.len) == static_cast<long>(a.len) - K;
}

std::string num(uint64_t v) { return std::to_string(v); }

// ---- The file ----

// The file's bytes, read under the library's read lock (clog_read_raw). Its
// first bytes are read under one lock as each check begins: the header, and
// the whole of a log that fits in one batch, which is then judged from that
// one consistent view.
class File {
public:
    explicit File(int fd) : fd_(fd) {}
    ~File() {
        if (fd_ >= 0) close(fd_);
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    // Reads the start of the file. False, with the reason, when it could
    // not be read or locked.
    bool begin(std::string *why) {
        struct stat st;
        if (fstat(fd_, &st) != 0) {
            *why = std::strerror(errno);
            return false;
        }
        size_ = st.st_size;
        const uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(size_), kStartBytes);
        start_.assign(want, '\0');
        clog_raw_range r{0, start_.size(), &start_[0], 0};
        return done(clog_read_raw(fd_, &r, 1, kLockBudgetMs), why);
    }

    off_t size() const { return size_; }
    // The header block: up to kTextSlotsAt bytes, fewer in a shorter file.
    const unsigned char *head() const { return reinterpret_cast<const unsigned char *>(start_.data()); }
    size_t headLen() const { return std::min<size_t>(start_.size(), kTextSlotsAt); }
    // Whether [at, at + n) was read as the check began.
    bool inStart(off_t at, size_t n) const { return at >= 0 && static_cast<uint64_t>(at) + n <= start_.size(); }

    // Exactly n bytes at offset into buf (*hole: they lie in a hole of a
    // sparse file and read as zeros), from the start read or under a read
    // lock of their own. False, with the reason, otherwise.
    bool read(void *buf, size_t n, off_t at, bool *hole, std::string *why) {
        *hole = false;
        if (inStart(at, n)) {
            std::memcpy(buf, start_.data() + at, n);
            return true;
        }
        clog_raw_range r{static_cast<uint64_t>(at), n, buf, 0};
        if (!done(clog_read_raw(fd_, &r, 1, kLockBudgetMs), why)) return false;
        *hole = r.hole != 0;
        return true;
    }

    // The n ranges, each from the start read or, all the others, under one
    // read lock; a range's hole set as clog_read_raw sets it. False, with
    // the reason, otherwise.
    bool read(clog_raw_range *ranges, size_t n, std::string *why) {
        std::vector<clog_raw_range> locked;
        for (size_t k = 0; k < n; ++k) {
            clog_raw_range &r = ranges[k];
            r.hole = 0;
            if (inStart(static_cast<off_t>(r.offset), r.length)) std::memcpy(r.buf, start_.data() + r.offset, r.length);
            else locked.push_back(r);
        }
        if (locked.empty()) return true;
        if (!done(clog_read_raw(fd_, locked.data(), locked.size(), kLockBudgetMs), why)) return false;
        for (size_t k = 0, j = 0; k < n; ++k)
            if (j < locked.size() && ranges[k].buf == locked[j].buf) ranges[k].hole = locked[j++].hole;
        return true;
    }

private:
    bool done(int rc, std::string *why) {
        if (rc == CLOG_OK) return true;
        *why = rc == CLOG_ERR_LOCK ? kLockBusy : rc < 0 ? std::strerror(errno) : clog_error_str(rc);
        return false;
    }

    int fd_;
    off_t size_ = 0;
    std::string start_;
};

// ---- The header ----

enum class HeaderResult { Usable, Damaged, NotALog };

HeaderResult readHeader(const File &src, Geometry *g, Report *r) {
    g->fileSize = src.size();
    const clogfmt::HeaderCheck c = clogfmt::checkHeader(src.head(), src.headLen());
    if (!c.isLog) return HeaderResult::NotALog;
    g->text = c.isText;
    g->stated = c.stated;
    g->L = c.L;
    g->created = c.created;
    g->slotsAt = clogfmt::slotsAt(c.isText);
    for (unsigned bit = 1; bit != 0 && bit <= c.faults; bit <<= 1)
        if (c.faults & bit)
            r->problem(Stage::Header, -1, "header", clogfmt::headerFaultText(static_cast<clogfmt::HeaderFault>(bit), c));
    if (!c.usable()) return HeaderResult::Damaged;
    const uint64_t stated = g->stated;
    const uint64_t real = static_cast<uint64_t>(src.size());
    if (stated > real)
        r->problem(Stage::Header, -1, "size", "the file is " + num(stated - real) + " bytes shorter than its header states");
    else if (stated < real)
        r->problem(Stage::Header, -1, "size", "the file is " + num(real - stated) + " bytes longer than its header states");
    const uint64_t end = stated < real ? stated : real;
    g->N = end > g->slotsAt ? static_cast<uint32_t>((end - g->slotsAt) / g->L) : 0;
    g->F = clogfmt::finalCapacity(g->L, g->text);
    g->K = clogfmt::continuedCapacity(g->L, g->text);
    if (g->N == 0) {
        r->problem(Stage::Header, -1, "header", "the file holds no whole slot");
        return HeaderResult::Damaged;
    }
    return HeaderResult::Usable;
}

// The text form ends with the start of a blank slot, cut to the stated
// size, and a newline.
void checkFiller(File &src, const Geometry &g, Report *r) {
    if (!g.text || static_cast<off_t>(g.stated) > g.fileSize) return;
    const uint32_t at = g.slotsAt + g.N * g.L;
    if (at >= g.stated) return;
    const uint32_t n = g.stated - at;
    std::string want;
    const uint32_t k = n - 1;
    want.assign(clogfmt::kBlankRecHeader, k < kTextRecHeader ? k : kTextRecHeader);
    if (k > kTextRecHeader) want.append(k - kTextRecHeader, clogfmt::kTextFill);
    want += '\n';
    std::string got(n, '\0');
    bool hole;
    std::string why;
    if (!src.read(&got[0], n, at, &hole, &why) || got != want)
        r->problem(Stage::Header, -1, "filler", "the " + num(n) + " bytes after the last slot are not the filler");
}

// ---- Slots ----

// A writer stopped while it stored a slot may leave the chunk's number over
// an empty length field (text form: its first digit a space; binary form:
// 0): a chunk without text, where its line ends cut. The number of such a
// chunk, or false.
bool chunkWithoutText(const Geometry &g, const unsigned char *p, const clogfmt::SlotCheck &c, uint32_t *seq) {
    if (!g.text) {
        *seq = c.seq;
        return c.faults == clogfmt::kFaultZeroLength;
    }
    using clogfmt::kTextLenAt;
    using clogfmt::kTextLenSpaceAt;
    if (c.faults != clogfmt::kFaultFields || p[clogfmt::kTextSeqSpaceAt] != ' ' || p[kTextLenAt] != ' ' ||
        p[kTextLenSpaceAt] != ' ')
        return false;
    for (size_t k = kTextLenAt + 1; k < kTextLenSpaceAt; ++k)
        if (p[k] != ' ' && !std::strchr(clogfmt::kHexDigits, p[k])) return false;
    return clogfmt::writtenHex<8>(reinterpret_cast<const char *>(p) + clogfmt::kTextSeqAt, seq);
}

// Whether no byte of [from, to) of a slot is c (a newline), and whether all
// are (the fill), without a call (the usual texts are a few words long): 16
// bytes a step where the machine has SSE2, the last step the 16 bytes that
// end at `to` (to >= 16: they stay within the slot), eight bytes a step
// elsewhere.
#if RINGVERIFY_SSE2
// The bytes of the 16 at p that are c, one bit each.
inline unsigned matches(const unsigned char *p, char c) {
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), _mm_set1_epi8(c))));
}
inline bool noneIs(const unsigned char *p, size_t from, size_t to, char c) {
    size_t k = from;
    unsigned seen = 0;
    for (; k + 16 <= to; k += 16) seen |= matches(p + k, c);
    if (k < to) seen |= matches(p + to - 16, c) >> (16 - (to - k));
    return seen == 0;
}
inline bool allAre(const unsigned char *p, size_t from, size_t to, char c) {
    size_t k = from;
    for (; k + 16 <= to; k += 16)
        if (matches(p + k, c) != 0xffffu) return false;
    if (k == to) return true;
    const size_t rest = to - k;
    return matches(p + to - 16, c) >> (16 - rest) == (1u << rest) - 1;
}
#else
inline uint64_t word(const unsigned char *p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}
constexpr uint64_t kOnes = 0x0101010101010101ull;
inline bool noneIs(const unsigned char *p, size_t from, size_t to, char c) {
    size_t k = from;
    uint64_t seen = 0;
    for (; k + 8 <= to; k += 8) {
        const uint64_t w = word(p + k) ^ kOnes * static_cast<unsigned char>(c);
        seen |= (w - kOnes) & ~w;
    }
    if (seen & kOnes * 0x80) return false;
    for (; k < to; ++k)
        if (p[k] == static_cast<unsigned char>(c)) return false;
    return true;
}
inline bool allAre(const unsigned char *p, size_t from, size_t to, char c) {
    size_t k = from;
    uint64_t diff = 0;
    for (; k + 8 <= to; k += 8) diff |= word(p + k) ^ kOnes * static_cast<unsigned char>(c);
    for (; k < to; ++k) diff |= static_cast<unsigned char>(p[k] ^ static_cast<unsigned char>(c));
    return diff == 0;
}
#endif

// The slot nearly every log is made of, told at once: a text-form chunk,
// unmarked, that the strict check finds sound. False for anything else,
// which the strict check then judges; what this passes it would pass too.
// Neither the fill nor the marker holds a newline, so the bytes between the
// record header and the slot's own newline are looked at for one at once.
inline bool soundTextChunk(const Geometry &g, const unsigned char *p, Slot *out) {
    using namespace clogfmt;
    const char *c = reinterpret_cast<const char *>(p);
    uint32_t seq, len;
    if (p[kTextRecOpenAt] != '[' || p[kTextRecCloseAt] != ']' || p[kTextSeqSpaceAt] != ' ' ||
        p[kTextLenSpaceAt] != ' ' || !writtenHex<8>(c + kTextSeqAt, &seq) || !writtenHex<4>(c + kTextLenAt, &len) ||
        len == 0 || p[g.L - 1] != '\n' || !noneIs(p, kTextRecHeader, g.L - 1, '\n'))
        return false;
    if (static_cast<long>(len) - 1 <= g.F) {
        if (!allAre(p, kTextRecHeader + len - 1, g.L - 1, kTextFill)) return false;
        out->kind = Kind::Final;
    } else {
        if (g.K < 1 || p[g.L - 3] != kMarker[0] || p[g.L - 2] != kMarker[1]) return false;
        out->kind = Kind::Continued;
    }
    out->seq = seq;
    out->len = static_cast<uint16_t>(len);
    out->marked = false;
    return true;
}

// Checks one slot's bytes on their own, through the format's strict check,
// and says what is wrong with them.
Slot decodeSlot(const Geometry &g, const unsigned char *p, long i, Report *r) {
    const clogfmt::SlotCheck c = clogfmt::checkSlot(reinterpret_cast<const char *>(p), g.L, g.text);
    uint32_t seq;
    if (chunkWithoutText(g, p, c, &seq)) {
        r->note(i, seq, "stopped", "a chunk without text: its writer was stopped while it stored the slot");
        Slot s;
        s.kind = Kind::Final;
        s.seq = seq;
        s.marked = c.marked;
        return s;
    }
    // Numbers are named where the slot holds a chunk's fields.
    const bool haveSeq = c.haveFields && c.kind != clogfmt::SlotKind::Blank;
    for (unsigned bit = 1; bit != 0 && bit <= c.faults; bit <<= 1) {
        if (!(c.faults & bit)) continue;
        const auto fault = static_cast<clogfmt::SlotFault>(bit);
        r->add(Stage::Slot, true, i, haveSeq, c.seq, clogfmt::slotFaultName(fault),
               [&] { return clogfmt::slotFaultText(fault, c, g.text); });
    }
    Slot s;
    s.seq = c.seq;
    s.len = c.len;
    s.marked = c.marked;
    switch (c.kind) {
    case clogfmt::SlotKind::Blank: s.kind = Kind::Blank; break;
    case clogfmt::SlotKind::Final: s.kind = Kind::Final; break;
    case clogfmt::SlotKind::Continued: s.kind = Kind::Continued; break;
    case clogfmt::SlotKind::Damaged: s.kind = Kind::Unreadable; break;
    }
    return s;
}

// ---- Reading the slots ----

// One stretch of slots read under one read lock and decoded: the slots the
// readings visit, in order, and what their bytes show on their own, in the
// order of the slots.
struct Block {
    uint32_t first = 0, count = 0;
    std::vector<std::pair<uint32_t, Slot>> visits;
    Report decoded;
    // Every slot sound on its own and every one going on plainly from the
    // one before (goesOnPlainly): the judging has only the ends to look at.
    bool plain = false;
    // Of slots 1 to count - 4, the last that starts a line (-1: none).
    long lastLineStart = -1;
    bool ok = true;
    std::string why;
};

// Reads and decodes the count slots from `first` (within the file's slots)
// into b, through buf. False, with b->why, when the file could not be read
// or locked.
// With `countOnly`, the report they go to lists no more findings.
// Decodes the count slots from `first` whose bytes are in buf (*hole: they
// lie in a hole of a sparse file) into b.
void decodeBlock(const Geometry &g, uint32_t first, uint32_t count, const std::vector<unsigned char> *buf, bool hole,
                 Block *b, bool countOnly);

bool readBlock(File &src, const Geometry &g, uint32_t first, uint32_t count, std::vector<unsigned char> *buf,
               Block *b, bool countOnly = false) {
    buf->resize(size_t{count} * g.L);
    const off_t at = static_cast<off_t>(clogfmt::slotOffset(g.text, g.L, first));
    bool hole;
    b->why.clear();
    if (!(b->ok = src.read(buf->data(), buf->size(), at, &hole, &b->why))) return false;
    decodeBlock(g, first, count, buf, hole, b, countOnly);
    return true;
}

void decodeBlock(const Geometry &g, uint32_t first, uint32_t count, const std::vector<unsigned char> *buf, bool hole,
                 Block *b, bool countOnly) {
    b->first = first;
    b->count = count;
    b->visits.clear();
    b->decoded = Report();
    b->decoded.countOnly = countOnly;
    b->plain = false;
    b->lastLineStart = -1;
    b->ok = true;
    b->why.clear();
    const uint32_t n = count;
    if (hole) {
        // A hole in a sparse file reads as zero bytes: one slot of them,
        // decoded once, stands for every slot there. Between the first
        // two and the last two, where the neighbours are alike, the
        // readings learn nothing new: those slots are only counted.
        Report one;
        const Slot s = decodeSlot(g, buf->data(), first, &one);
        auto findings = [&](uint32_t at, uint32_t times) {
            for (const Finding &x : one.findings)
                b->decoded.addTimes(times, x.stage, x.problem, at, x.haveSeq, x.seq, x.check.c_str(), x.text);
        };
        for (uint32_t k = 0; k < n; ++k) {
            if (k == 2 && n > 4) {
                findings(first + k, n - 4);
                k = n - 3;
                continue;
            }
            findings(first + k, 1);
            b->visits.push_back({first + k, s});
        }
        return;
    }
    b->visits.resize(n);
    bool plain = true;
    long lineStart = -1;
    for (uint32_t k = 0; k < n; ++k) {
        const unsigned char *p = buf->data() + size_t{k} * g.L;
        auto &v = b->visits[k];
        v.first = first + k;
        if (!g.text || !soundTextChunk(g, p, &v.second)) v.second = decodeSlot(g, p, first + k, &b->decoded);
        if (k == 0) {
            plain = known(v.second) && !v.second.marked;
        } else {
            const Slot &before = b->visits[k - 1].second;
            plain = plain && goesOnPlainly(before, v.second, g.K);
            if (before.kind == Kind::Final && k + 4 <= n) lineStart = k;
        }
    }
    b->plain = plain && b->decoded.empty();
    b->lastLineStart = lineStart;
    return;
}

// Hands the slots of b to visit(index, slot), each slot's own findings
// added to `decoded` just before it, as if each slot were decoded as it is
// visited.
template <class Visit>
void replay(const Block &b, Report *decoded, Visit &&visit) {
    size_t next = 0;
    const std::vector<Finding> &fs = b.decoded.findings;
    for (const auto &v : b.visits) {
        for (; next < fs.size() && fs[next].slot <= static_cast<long>(v.first); ++next) decoded->take(fs[next]);
        visit(v.first, v.second);
    }
    for (; next < fs.size(); ++next) decoded->take(fs[next]);
    if (!decoded->muted) {
        decoded->moreProblems += b.decoded.moreProblems;
        decoded->moreNotes += b.decoded.moreNotes;
    }
}

// Hands the slots from .. from + count - 1 (within the file's slots) to
// visit(index, slot), decoded, reading a bounded batch under each read
// lock; what the bytes of a slot show on their own goes to `decoded`.
// False, with the reason, when the file could not be read or locked.
template <class Visit>
bool eachSlot(File &src, const Geometry &g, uint32_t from, uint32_t count, Report *decoded, std::string *why,
              Visit visit) {
    const uint32_t perBatch = std::max<uint32_t>(1, static_cast<uint32_t>(kBatchBytes / g.L));
    std::vector<unsigned char> buf;
    Block b;
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min(perBatch, count - done);
        if (!readBlock(src, g, from + done, n, &buf, &b, decoded->findings.size() >= kMaxFindings)) {
            *why = b.why;
            return false;
        }
        replay(b, decoded, visit);
        done += n;
    }
    return true;
}

// ---- The numbering ----

// Where the written slots end: the first blank slot, N when there is none
// (the log has gone round, or filled up exactly).
struct Extent {
    uint32_t N = 0;
    uint32_t blankFrom = 0;
    bool full() const { return blankFrom == N; }
};

enum class Verdict { Fine, Damaged, DamagedIfFull };

// A number that agrees with neither neighbour, while they agree with each
// other, is a damaged number; so is one between neighbours the log wraps
// between, once the log is full.
Verdict numberVerdict(const Slot &p, const Slot &s, const Slot &n, uint32_t N) {
    if (!known(s) || !known(p) || !known(n)) return Verdict::Fine;
    if (follows(p.seq, s.seq) || follows(s.seq, n.seq)) return Verdict::Fine;
    if (n.seq - p.seq <= 2) return Verdict::Damaged;
    if (p.seq - n.seq < N) return Verdict::DamagedIfFull;
    return Verdict::Fine;
}

// The same for slot i of a log whose extent is known. Before the log is
// full, slot 0 and the newest slot have no neighbour on one side.
bool damagedNumber(const Extent &x, uint32_t i, const Slot &p, const Slot &s, const Slot &n) {
    if (x.N < 3 || (!x.full() && (i == 0 || i + 1 >= x.blankFrom))) return false;
    const Verdict v = numberVerdict(p, s, n, x.N);
    return v == Verdict::Damaged || (v == Verdict::DamagedIfFull && x.full());
}

void reportNumber(Report *r, uint32_t i, const Slot &p, const Slot &s, const Slot &n) {
    r->problem(Stage::Number, i, s.seq, "sequence", "number out of sequence between " + num(p.seq) + " and " + num(n.seq));
}

// The oldest slot of a full log: of the places where the numbers step back
// by less than N, the widest step is the one from the newest line to the
// oldest. Takes the slots whose numbers can be trusted in the order of the
// ring, starting anywhere; on a tie the lowest slot wins.
class WrapFinder {
public:
    explicit WrapFinder(uint32_t N) : N_(N) {}
    void take(uint32_t i, const Slot &s) {
        if (!known(s)) return;
        if (!haveFirst_) {
            haveFirst_ = true;
            firstAt_ = i;
            firstSeq_ = s.seq;
        } else {
            consider(prevSeq_, s.seq, i);
        }
        prevSeq_ = s.seq;
    }
    // After the last slot: the step back to the first one taken.
    void close() {
        if (haveFirst_) consider(prevSeq_, firstSeq_, firstAt_);
    }
    bool any() const { return haveFirst_; }
    bool found() const { return found_; }
    // Whether the last slot taken is numbered seq; the state after more
    // slots, each following the one before, the last numbered seq.
    bool lastWas(uint32_t seq) const { return haveFirst_ && prevSeq_ == seq; }
    void passTo(uint32_t seq) { prevSeq_ = seq; }
    uint32_t start() const { return start_; }

private:
    void consider(uint32_t before, uint32_t after, uint32_t at) {
        const uint32_t step = before - after;
        if (follows(before, after) || step >= N_) return;
        if (!found_ || step > widest_ || (step == widest_ && at < start_)) {
            start_ = at;
            widest_ = step;
            found_ = true;
        }
    }
    uint32_t N_;
    bool haveFirst_ = false, found_ = false;
    uint32_t firstAt_ = 0, firstSeq_ = 0, prevSeq_ = 0, start_ = 0, widest_ = 0;
};

// Follows the lines from the oldest slot to the newest: every chunk goes on
// the line before it or starts the next one, every chain of continued
// chunks goes on with the length fields the appender writes. An overrun
// leaves the oldest line without its first chunks, and a writer killed
// between marking a chunk and overwriting the ones before it leaves the
// mark on the oldest line, which is still whole: neither is damage.
class ChainWalk {
public:
    ChainWalk(const Geometry &g, Report *r) : g_(g), r_(r) {}

    void take(uint32_t i, const Slot &s) {
        if (!known(s)) {
            havePrev_ = false;
            first_ = false;
            return;
        }
        if (!r_->any) {
            r_->any = true;
            r_->oldest = s.seq;
        }
        r_->newest = s.seq;
        if (s.marked) checkMark(i, s);
        if (havePrev_ && goesOn(i, s)) return;
        prev_ = s;
        prevLen_ = s.len;
        prevAt_ = i;
        havePrev_ = true;
        first_ = false;
    }

    void finish() {
        if (havePrev_ && prev_.kind == Kind::Continued) cut();
    }

    // Whether the last chunk taken is s, as read, with nothing found there.
    bool lastWas(const Slot &s) const {
        return havePrev_ && !first_ && r_->any && prev_.kind == s.kind && prev_.seq == s.seq && prevLen_ == s.len;
    }
    // The state after more chunks, each going on plainly from the one
    // before (goesOnPlainly), the last s at slot i; lineStart: the last of
    // them that starts a line, -1 for none.
    void passTo(uint32_t i, const Slot &s, long lineStart) {
        r_->newest = s.seq;
        prev_ = s;
        prevLen_ = s.len;
        prevAt_ = i;
        if (lineStart >= 0) lineStart_ = static_cast<uint32_t>(lineStart);
    }

private:
    void checkMark(uint32_t i, const Slot &s) {
        if (first_) r_->note(i, s.seq, "headless", "the line's beginning was overwritten");
        else if (s.seq == r_->oldest)
            r_->note(i, s.seq, "mark", "marked, but the line is whole: a writer stopped before it overwrote its beginning");
        else
            r_->problem(Stage::Chain, i, s.seq, "mark", "marked as overwritten at its beginning, but it is not the oldest line");
    }

    // Checks s against the chunk before it; true when s was taken as the
    // chunk the chain should have had (a damaged length field is reported
    // once, not again in the next chunk).
    bool goesOn(uint32_t i, const Slot &s) {
        // A chunk without text (len 0) ends its line cut.
        if (prev_.kind == Kind::Continued && s.seq == prev_.seq && s.len == 0) {
            cut();
            prev_ = s;
            prevAt_ = i;
            return true;
        }
        if (prev_.kind == Kind::Continued && s.seq == prev_.seq) {
            const long want = static_cast<long>(prevLen_) - g_.K;
            if (s.len == want) return false;
            r_->problem(Stage::Chain, i, s.seq, "length",
                        "the length field " + num(s.len) + " does not go on from " + num(prevLen_) + " in slot " +
                            num(prevAt_) + " (expected " + num(static_cast<uint64_t>(want)) + ")");
            prev_ = s;
            prev_.kind = want - 1 > g_.F ? Kind::Continued : Kind::Final;
            prevLen_ = static_cast<uint32_t>(want);
            prevAt_ = i;
            first_ = false;
            return true;
        }
        if (s.seq == prev_.seq) {
            r_->problem(Stage::Chain, i, s.seq, "sequence",
                        "number repeated after the last chunk of its line in slot " + num(prevAt_));
            return false;
        }
        if (prev_.kind == Kind::Continued) cut();
        if (s.seq != prev_.seq + 1)
            r_->problem(Stage::Chain, i, s.seq, "sequence",
                        "number " + num(s.seq) + " does not follow " + num(prev_.seq) + " in slot " + num(prevAt_));
        lineStart_ = i;
        return false;
    }

    void cut() { r_->note(lineStart_, prev_.seq, "cut", "the line's later chunks are missing"); }

    const Geometry &g_;
    Report *r_;
    bool havePrev_ = false, first_ = true;
    Slot prev_;
    uint32_t prevAt_ = 0, prevLen_ = 0, lineStart_ = 0;
};

// ---- One reading of the slots ----

// Where the slots are expected to begin and end: the oldest slot, and the
// first blank one (N when there is none).
struct Layout {
    uint32_t start = 0;
    uint32_t blankFrom = 0;
    bool operator==(const Layout &o) const { return start == o.start && blankFrom == o.blankFrom; }
};

// The layout a log the appender wrote has, from a few record headers, by
// the format module's search for the newest and oldest slots: the log is
// then read once, round its ring from the oldest slot.
Layout predictLayout(File &src, const Geometry &g) {
    const uint32_t N = g.N;
    auto read = [&](uint32_t i, uint32_t *seq) {
        char h[kTextRecHeader];
        const size_t n = clogfmt::recHeaderSize(g.text);
        bool hole;
        std::string why;
        if (!src.read(h, n, static_cast<off_t>(clogfmt::slotOffset(g.text, g.L, i)), &hole, &why))
            return clogfmt::SlotRead::Failed;
        if (clogfmt::writtenSeq(h, g.text, seq)) return clogfmt::SlotRead::Number;
        if (!g.text || std::memcmp(h, clogfmt::kBlankRecHeader, n) == 0) return clogfmt::SlotRead::Blank;
        return clogfmt::SlotRead::Failed;
    };
    Layout lay{0, N};
    uint32_t seq;
    const clogfmt::SlotRead last = read(N - 1, &seq);
    if (last == clogfmt::SlotRead::Number) {
        const clogfmt::SlotGuess oldest = clogfmt::guessOldest(N, read);
        if (oldest.found) lay.start = oldest.slot;
    } else if (last == clogfmt::SlotRead::Blank) {
        const clogfmt::SlotGuess newest = clogfmt::guessNewest(N, read);
        if (newest.found) lay.blankFrom = newest.slot + 1;
        else if (read(0, &seq) == clogfmt::SlotRead::Blank) lay.blankFrom = 0;
    }
    return lay;
}

// Both judgements of the slots in one reading, round the ring from the
// oldest slot the layout expects: each slot on its own, the blank slots,
// damaged numbers and where the numbering wraps, as if read in the order of
// the file (every slot is judged by its raw neighbours, so the order does
// not change the verdicts); and the lines followed from the oldest slot, by
// the chain walk. The walk needs the layout before it starts, so it goes by
// the expected one: the reading is good when the layout it found is that
// one (found()), which it is on any log the appender wrote.
class OneReading {
public:
    // `before`: the slot before the expected oldest one, read on its own,
    // when the log is expected full.
    OneReading(const Geometry &g, const Layout &expected, const Slot &before)
        : N_(g.N), lay_(expected), walkCount_(expected.blankFrom == g.N ? g.N : expected.blankFrom),
          walk_(g, &chain_), minBlank_(g.N), wrap_(g.N) {
        x_.N = N_;
        x_.blankFrom = N_;
        walkBefore_ = before;
        expectX_.N = N_;
        expectX_.blankFrom = expected.blankFrom;
    }

    // The report a slot's own findings go to: the slots before the oldest
    // are read last, and what is found there is listed first, as in the
    // order of the file.
    Report *decoded(uint32_t i) { return i < lay_.start ? &early_ : &late_; }

    // Slot i, the slot at ring position pos, in the order of the ring.
    void take(uint32_t pos, uint32_t i, const Slot &s) {
        Report *r = decoded(i);
        if (known(s)) anyKnown_ = true;
        if (s.kind == Kind::Blank) {
            minBlank_ = std::min(minBlank_, i);
            if (x_.blankFrom == N_) x_.blankFrom = i;
        } else if (x_.blankFrom < N_ && !blankAmong_) {
            blankAmong_ = true;
            r->problem(Stage::Blank, x_.blankFrom, "blank", "a blank slot lies among written slots");
        }
        if (pos == 0) raw0_ = s;
        if (pos == 1) raw1_ = s;
        // The slot before has both neighbours now; until a blank slot is
        // seen the log may yet be full.
        if (pos >= 2) {
            bool damaged = false;
            if (N_ >= 3 && x_.blankFrom > i) {
                const uint32_t at = atPos(pos - 1);
                const Verdict v = numberVerdict(before_, last_, s, N_);
                if (v == Verdict::Damaged) reportNumber(r, at, before_, last_, s);
                else if (v == Verdict::DamagedIfFull) keepIfFull(at, s);
                damaged = v != Verdict::Fine;
            }
            settle(atPos(pos - 1), last_, damaged);
        }
        before_ = last_;
        last_ = s;
        // The walk, over the slots in use, one slot behind.
        if (pos < walkCount_) feed(i, s);
    }

    // After the last slot; false when the layout found is not the one
    // expected (the report then tells nothing).
    bool finish() {
        const uint32_t N = N_;
        Report &post = closing_;
        // Found at the end, listed in the order of their slots.
        if (x_.full()) {
            for (const std::vector<Pending> &part : ifFull_)
                for (const Pending &d : part) reportNumber(&post, d.first, d.second[0], d.second[1], d.second[2]);
            post.moreProblems += ifFullMore_;
        }
        // The ring closes: its last slot before its first.
        const uint32_t lastAt = atPos(N - 1), firstAt = atPos(0);
        if (N >= 2) {
            const Slot &p = N >= 3 ? before_ : raw0_;
            const bool damaged = damagedNumber(x_, lastAt, p, last_, raw0_);
            if (damaged) reportNumber(&post, lastAt, p, last_, raw0_);
            settle(lastAt, last_, damaged);
        }
        const bool damaged0 = N >= 2 && damagedNumber(x_, firstAt, last_, raw0_, raw1_);
        if (damaged0) reportNumber(&post, firstAt, last_, raw0_, raw1_);
        settle(firstAt, raw0_, damaged0);
        wrap_.close();
        Layout found{0, minBlank_};
        if (x_.full()) {
            if (wrap_.found()) found.start = wrap_.start();
            else if (wrap_.any()) post.problem(Stage::Wrap, 0, "wrap", "the numbering has no place where it wraps");
        }
        if (haveC_) walk_.take(at_, damagedNumber(expectX_, at_, walkBefore_, c_, firstRaw_) ? Slot() : c_);
        walk_.finish();
        found_ = found;
        return found == lay_;
    }

    const Layout &found() const { return found_; }

    // Takes the slots of a plain block from ring position pos on, in the
    // order of the ring: only the first and the last few one by one when
    // the slots before left nothing pending; between them no judgement can
    // find anything, so only the state the last ones leave is set.
    void takePlain(uint32_t pos, const Block &b) {
        const auto &v = b.visits;
        const uint32_t n = static_cast<uint32_t>(v.size());
        uint32_t k = 0;
        const bool inWalk = uint64_t{pos} + n <= walkCount_;
        for (; k < n; ++k) {
            take(pos + k, v[k].first, v[k].second);
            // After slot k the slots k + 1 to m = n - 3 can be passed.
            if (k >= 1 && k <= 3 && k + 6 <= n && inWalk && (x_.full() || blankAmong_) &&
                wrap_.lastWas(v[k - 1].second.seq) && walk_.lastWas(v[k - 1].second)) {
                const uint32_t m = n - 3;
                const Slot &s = v[m].second, &p = v[m - 1].second;
                before_ = p;
                last_ = s;
                wrap_.passTo(p.seq);
                walk_.passTo(v[m - 1].first, p, b.lastLineStart >= k ? long{v[b.lastLineStart].first} : -1);
                walkBefore_ = p;
                c_ = s;
                at_ = v[m].first;
                k = m;
            }
        }
    }

    // The findings in the order the file would have given them, after those
    // already in r.
    void report(Report *r) const {
        r->append(early_);
        r->append(late_);
        r->append(closing_);
        // Nothing to follow when no slot holds a readable number.
        if (anyKnown_) {
            r->append(chain_);
            r->any = chain_.any;
            r->oldest = chain_.oldest;
            r->newest = chain_.newest;
        }
        r->used = x_.full() ? N_ : x_.blankFrom;
    }

private:
    using Pending = std::pair<uint32_t, std::array<Slot, 3>>;

    // A number damaged if the log turns out to be full; past the cap only
    // counted.
    void keepIfFull(uint32_t at, const Slot &next) {
        std::vector<Pending> &part = ifFull_[at < lay_.start ? 0 : 1];
        if (part.size() < kMaxFindings) part.push_back({at, {before_, last_, next}});
        else ++ifFullMore_;
    }

    uint32_t atPos(uint32_t pos) const { return static_cast<uint32_t>((uint64_t{lay_.start} + pos) % N_); }

    void settle(uint32_t i, Slot s, bool damaged) {
        if (damaged) s.kind = Kind::Unreadable;
        wrap_.take(i, s);
    }

    // The walk judges each slot by its neighbours in the ring, as the
    // layout expected has it.
    void feed(uint32_t i, const Slot &s) {
        if (haveC_) {
            walk_.take(at_, damagedNumber(expectX_, at_, walkBefore_, c_, s) ? Slot() : c_);
            walkBefore_ = c_;
        } else {
            firstRaw_ = s;
        }
        c_ = s;
        at_ = i;
        haveC_ = true;
    }

    uint32_t N_;
    Layout lay_, found_;
    uint32_t walkCount_;
    Report early_, late_, closing_, chain_;
    ChainWalk walk_;
    Extent x_, expectX_;
    uint32_t minBlank_;
    bool blankAmong_ = false, anyKnown_ = false;
    WrapFinder wrap_;
    Slot raw0_, raw1_, before_, last_; // ring positions 0 and 1, and the two last read
    std::vector<Pending> ifFull_[2];   // damaged if the log turns out to be full: early, late
    size_t ifFullMore_ = 0;
    Slot walkBefore_, c_, firstRaw_;
    bool haveC_ = false;
    uint32_t at_ = 0;
};

// Reads and decodes blocks ahead of the one being judged, on a few threads
// of their own, kBatchesLocked blocks under each read lock (one thread
// reads at a time: the process takes its record locks one at a time); a
// bounded number of blocks waits at a time. A log of a few blocks is read
// on the caller's thread, as it asks for each block.
class BlockReader {
public:
    // listing(first): whether the report the findings of the block from
    // slot `first` go to still lists findings (atomic, as helpers ask).
    BlockReader(File &src, const Geometry &g, const std::vector<std::pair<uint32_t, uint32_t>> &blocks,
                std::function<bool(uint32_t)> listing)
        : src_(src), g_(g), blocks_(blocks), listing_(std::move(listing)) {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const size_t threads = blocks.size() < kThreadedFrom ? 0 : std::min<size_t>(kMaxThreads, cores);
        window_.resize(threads > 0 ? threads * kBatchesLocked * 2 : 1);
        ready_.assign(window_.size(), kNone);
        for (size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
    }
    ~BlockReader() {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        roomCv_.notify_all();
        for (std::thread &t : threads_) t.join();
    }
    BlockReader(const BlockReader &) = delete;
    BlockReader &operator=(const BlockReader &) = delete;

    // Block k, once read; blocks are asked for in order.
    const Block &get(size_t k) {
        Block &b = window_[k % window_.size()];
        if (threads_.empty()) {
            readBlock(src_, g_, blocks_[k].first, blocks_[k].second, &buf_, &b, !listing_(blocks_[k].first));
            return b;
        }
        std::unique_lock<std::mutex> g(m_);
        if (ready_[k % window_.size()] != k) {
            awaited_ = k;
            readyCv_.wait(g, [&] { return ready_[k % window_.size()] == k; });
            awaited_ = kNone;
        }
        return b;
    }
    // Block k judged: its place in the window is free.
    void done(size_t k) {
        if (threads_.empty()) return;
        bool wake;
        {
            std::lock_guard<std::mutex> g(m_);
            judged_ = k + 1;
            wake = idle_ > 0;
        }
        if (wake) roomCv_.notify_all();
    }

private:
    static constexpr size_t kNone = SIZE_MAX;
    static constexpr size_t kMaxThreads = 4;
    static constexpr size_t kThreadedFrom = 8; // blocks

    void work() {
        std::vector<std::vector<unsigned char>> bufs(kBatchesLocked);
        std::vector<clog_raw_range> ranges(kBatchesLocked);
        for (;;) {
            size_t k0, n;
            {
                std::unique_lock<std::mutex> g(m_);
                ++idle_;
                roomCv_.wait(g, [&] { return stop_ || (claimed_ < blocks_.size() && claimed_ < judged_ + window_.size()); });
                --idle_;
                if (stop_) return;
                k0 = claimed_;
                n = std::min({kBatchesLocked, blocks_.size() - k0, judged_ + window_.size() - k0});
                claimed_ += n;
            }
            for (size_t j = 0; j < n; ++j) {
                const auto &blk = blocks_[k0 + j];
                bufs[j].resize(size_t{blk.second} * g_.L);
                ranges[j] = {clogfmt::slotOffset(g_.text, g_.L, blk.first), bufs[j].size(), bufs[j].data(), 0};
            }
            std::string why;
            const bool ok = src_.read(ranges.data(), n, &why);
            for (size_t j = 0; j < n; ++j) {
                const size_t k = k0 + j;
                Block &b = window_[k % window_.size()];
                if (ok) {
                    decodeBlock(g_, blocks_[k].first, blocks_[k].second, &bufs[j], ranges[j].hole != 0, &b,
                                !listing_(blocks_[k].first));
                } else {
                    b.ok = false;
                    b.why = why;
                }
                bool wake;
                {
                    std::lock_guard<std::mutex> g(m_);
                    ready_[k % window_.size()] = k;
                    wake = awaited_ == k;
                }
                if (wake) readyCv_.notify_one();
            }
            if (k0 + n >= blocks_.size()) return;
        }
    }

    File &src_;
    const Geometry &g_;
    const std::vector<std::pair<uint32_t, uint32_t>> &blocks_;
    std::function<bool(uint32_t)> listing_;
    std::vector<Block> window_;
    std::vector<size_t> ready_; // the block each place of the window holds, once read
    std::vector<unsigned char> buf_;
    std::vector<std::thread> threads_;
    std::mutex m_;
    std::condition_variable roomCv_, readyCv_; // helpers wait for room in the window, the judging for a block
    size_t claimed_ = 0, judged_ = 0, idle_ = 0, awaited_ = kNone;
    bool stop_ = false;
};

// Reads the slots once, round the ring from the expected oldest slot.
// False, with the reason, when the file could not be read or locked.
bool readOnce(File &src, const Geometry &g, const Layout &expected, OneReading **out, std::string *why) {
    const uint32_t N = g.N;
    Slot before;
    if (expected.blankFrom == N) {
        Report quiet;
        quiet.muted = true;
        if (!eachSlot(src, g, (expected.start + N - 1) % N, 1, &quiet, why, [&](uint32_t, const Slot &s) { before = s; }))
            return false;
    }
    auto *reading = new OneReading(g, expected, before);
    *out = reading;
    // The blocks of the two stretches of the file, in the order of the ring.
    const uint32_t perBlock = std::max<uint32_t>(1, static_cast<uint32_t>(kBatchBytes / g.L));
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    auto stretch = [&](uint32_t from, uint32_t count) {
        for (uint32_t done = 0; done < count; done += std::min(perBlock, count - done))
            blocks.push_back({from + done, std::min(perBlock, count - done)});
    };
    stretch(expected.start, N - expected.start);
    stretch(0, expected.start);
    uint32_t pos = 0;
    auto take = [&](uint32_t i, const Slot &s) { reading->take(pos++, i, s); };
    // Blocks are read and decoded ahead by helper threads, and judged here
    // in order: the judging follows the ring, the decoding does not need to.
    // Past a part's cap its slots' findings are only counted: a log damaged
    // everywhere costs no more than a sound one.
    std::atomic<bool> listing[2] = {{true}, {true}};
    auto part = [&](uint32_t first) { return first < expected.start ? 0 : 1; };
    BlockReader ahead(src, g, blocks, [&](uint32_t first) { return listing[part(first)].load(); });
    for (size_t k = 0; k < blocks.size(); ++k) {
        const Block &b = ahead.get(k);
        if (!b.ok) {
            *why = b.why;
            return false;
        }
        // Each slot's own findings go to the report of its part of the file.
        Report *to = reading->decoded(b.first);
        if (b.plain) {
            reading->takePlain(pos, b);
            pos += static_cast<uint32_t>(b.visits.size());
        } else {
            replay(b, to, take);
        }
        if (to->findings.size() >= kMaxFindings) listing[part(b.first)] = false;
        ahead.done(k);
    }
    return true;
}

// ---- One check of the whole file ----

enum class Outcome { Usable, Damaged, NotALog, Unreadable };

// Reads the header and, when it gives a geometry, the slots once, round the
// ring from where the layout the few record headers show puts the oldest
// slot; again, from where the reading found it, when that was elsewhere (a
// damaged log). A log that fits in one batch is read under one lock: one
// consistent view.
Outcome checkOnce(File &f, Geometry *g, Report *r, std::string *why) {
    *g = Geometry();
    if (!f.begin(why)) return Outcome::Unreadable;
    const HeaderResult hr = readHeader(f, g, r);
    if (hr == HeaderResult::NotALog) return Outcome::NotALog;
    if (hr == HeaderResult::Damaged) return Outcome::Damaged;
    checkFiller(f, *g, r);
    Layout expected = predictLayout(f, *g);
    std::unique_ptr<OneReading> reading;
    for (int attempt = 0; attempt < kMaxReadings; ++attempt) {
        OneReading *one = nullptr;
        const bool ok = readOnce(f, *g, expected, &one, why);
        reading.reset(one);
        if (!ok) return Outcome::Unreadable;
        if (reading->finish()) break;
        expected = reading->found();
    }
    reading->report(r);
    r->sort();
    return Outcome::Usable;
}

// The findings both reports made; of those past the cap, the fewer count.
void keepCommon(Report *common, const Report &r) {
    std::vector<Finding> kept;
    for (const Finding &x : common->findings)
        if (std::find(r.findings.begin(), r.findings.end(), x) != r.findings.end()) kept.push_back(x);
    common->findings.swap(kept);
    common->moreProblems = std::min(common->moreProblems, r.moreProblems);
    common->moreNotes = std::min(common->moreNotes, r.moreNotes);
}

// A log bigger than one batch may be written between batches, and what
// that makes up moves on with the writer: damage stays where it is, scan
// after scan. The file is checked again while it gives findings, until two
// checks in a row agree; what every check found is reported.
Outcome checkSettled(File &f, Geometry *g, Report *report, std::string *why) {
    Report common, previous;
    for (int scan = 0; scan < kMaxScans; ++scan) {
        Report r;
        const Outcome o = checkOnce(f, g, &r, why);
        if (o == Outcome::NotALog || o == Outcome::Unreadable) return o;
        if (scan == 0) common = r;
        else keepCommon(&common, r);
        const bool oneBatch = o == Outcome::Damaged || size_t{g->N} * g->L <= kBatchBytes;
        const bool agrees = scan > 0 && r == previous;
        *report = r;
        previous = std::move(r);
        if (oneBatch || agrees || report->empty()) return o;
        report->findings = common.findings;
        report->moreProblems = common.moreProblems;
        report->moreNotes = common.moreNotes;
        if (report->empty()) return o;
    }
    return Outcome::Usable;
}

// ---- Output ----

std::string where(const Finding &f) {
    if (f.slot < 0) return "header";
    std::string s = "slot " + num(static_cast<uint64_t>(f.slot));
    if (f.haveSeq) s += ", line " + num(f.seq);
    return s;
}

std::string summary(const Geometry &g, const Report &r) {
    std::string s = num(g.N) + " slots of " + num(g.L) + " bytes, " + num(r.used) + " used, ";
    if (r.any) s += "lines " + num(r.oldest) + " to " + num(r.newest);
    else s += "no lines";
    return s;
}

void printText(const char *file, const Geometry &g, const Report &r, bool usable) {
    std::string out;
    for (const Finding &f : r.findings) out += where(f) + ": " + (f.problem ? "" : "note: ") + f.text + "\n";
    const size_t unlisted = r.moreProblems + r.moreNotes;
    if (unlisted) out += "... and " + num(unlisted) + (unlisted == 1 ? " more finding\n" : " more findings\n");
    const size_t problems = r.count(true), notes = r.count(false);
    out += std::string(file) + ": " + (problems ? "damaged" : "sound");
    if (problems) out += ": " + num(problems) + (problems == 1 ? " problem" : " problems");
    if (notes) out += std::string(problems ? ", " : ": ") + num(notes) + (notes == 1 ? " note" : " notes");
    if (usable) out += std::string(problems || notes ? "; " : ": ") + summary(g, r);
    out += "\n";
    std::fputs(out.c_str(), stdout);
}

void printJson(const char *file, const Geometry &g, const Report &r, bool usable) {
    std::string s = "{\"file\":";
    clogtools::appendJsonString(s, file, std::strlen(file));
    s += ",\"sound\":";
    s += r.count(true) ? "false" : "true";
    s += ",\"form\":";
    s += g.text ? "\"text\"" : "\"binary\"";
    s += ",\"slots\":" + num(usable ? g.N : 0);
    s += ",\"slot_size\":" + num(g.L);
    s += ",\"slots_used\":" + num(r.used);
    s += ",\"oldest\":" + (r.any ? num(r.oldest) : std::string("null"));
    s += ",\"newest\":" + (r.any ? num(r.newest) : std::string("null"));
    s += ",\"problems\":" + num(r.count(true));
    s += ",\"notes\":" + num(r.count(false));
    s += ",\"findings\":[";
    for (size_t k = 0; k < r.findings.size(); ++k) {
        const Finding &f = r.findings[k];
        if (k) s += ',';
        s += "{\"slot\":" + (f.slot < 0 ? std::string("null") : num(static_cast<uint64_t>(f.slot)));
        s += ",\"seq\":" + (f.haveSeq ? num(f.seq) : std::string("null"));
        s += ",\"kind\":";
        s += f.problem ? "\"problem\"" : "\"note\"";
        s += ",\"check\":";
        clogtools::appendJsonString(s, f.check.data(), f.check.size());
        s += ",\"text\":";
        clogtools::appendJsonString(s, f.text.data(), f.text.size());
        s += '}';
    }
    s += "],\"unlisted\":" + num(r.moreProblems + r.moreNotes) + "}\n";
    std::fputs(s.c_str(), stdout);
}

// ---- The command ----

constexpr int kSound = 0, kDamaged = 1, kUnusable = 2;

// Opens the file to check: a regular file, read-only, without waiting on a
// FIFO. -1, with the message said, otherwise.
int openChecked(const char *file) {
    const int fd = clogsys::openFile(file, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        failFile(file, std::strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        failFile(file, S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char **argv) {
    clogtools::setProgname(argc, argv, "ringverify");
    clogtools::ReportArgs args;
    if (!clogtools::parseReportArgs(argc, argv, printUsage, &args)) return kUnusable;
    const int fd = openChecked(args.file);
    if (fd < 0) return kUnusable;
    File f(fd);

    Geometry g;
    Report report;
    std::string why;
    const Outcome o = checkSettled(f, &g, &report, &why);
    if (o == Outcome::NotALog) {
        failFile(args.file, clogtools::kNotALog);
        return kUnusable;
    }
    if (o == Outcome::Unreadable) {
        failFile(args.file, why);
        return kUnusable;
    }
    const bool usable = o == Outcome::Usable;
    if (args.json) printJson(args.file, g, report, usable);
    else printText(args.file, g, report, usable);
    if (!clogtools::flushOutput()) return kUnusable;
    return report.count(true) ? kDamaged : kSound;
}
