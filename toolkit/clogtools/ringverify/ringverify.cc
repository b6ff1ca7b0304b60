// ringverify: checks a circular log without changing it: the header, every
// slot's record header and fill, the numbering, the continuation chains.
// The file is read here byte by byte, not through the library, which
// forgives damage that a check must see.
#include "clog.h"
#include "clogtools.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

constexpr uint32_t kTextHeader = 84;   // the header proper; a newline follows
constexpr uint32_t kTextSlotsAt = 85;
constexpr uint32_t kTextRecHeader = 16;
constexpr uint32_t kTextMinSlot = 17;
constexpr uint32_t kBinHeader = 12;
constexpr uint32_t kBinRecHeader = 8;
constexpr uint32_t kBinMinSlot = 9;
constexpr uint32_t kBinMagic = 0x18675309u;
// The mark of a line whose first chunks were overwritten, in place of the
// brackets (text) or of the two zero bytes (binary) of its first surviving
// chunk.
constexpr unsigned char kMarkOpen = '{', kMarkClose = '}';

// Reading: at most this many bytes under one read lock.
constexpr size_t kBatchBytes = 1 << 20;
// Waiting for a busy lock, as the library does: attempts 1 ms apart.
constexpr int kLockAttempts = 2000;
// A log written while it is scanned in several batches can look damaged
// where the batches meet; findings count once two scans agree, or when
// every scan made them.
constexpr int kMaxScans = 6;

uint32_t be32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t be16(const unsigned char *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Lower-case hex digits only, as the writers put them.
bool hexField(const unsigned char *p, size_t n, uint32_t *out) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        uint32_t d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10u;
        else return false;
        v = v * 16 + d;
    }
    *out = v;
    return true;
}

struct Geometry {
    bool text = true;
    uint32_t stated = 0; // the size the header states
    uint32_t L = 0;      // slot length
    uint32_t N = 0;      // slots wholly inside the file
    uint32_t slotsAt = 0;
    uint32_t H = 0;      // record header size
    long F = 0, K = 0;   // text bytes of a final and of a continued chunk
    uint32_t created = 0;
    off_t fileSize = 0;
};

struct Finding {
    bool problem;     // damage; false for a note
    long slot;        // -1: the header
    bool haveSeq;
    uint32_t seq;
    std::string check;
    std::string text;
    bool operator==(const Finding &o) const {
        return problem == o.problem && slot == o.slot && haveSeq == o.haveSeq && seq == o.seq &&
               check == o.check && text == o.text;
    }
};

struct Report {
    std::vector<Finding> findings;
    uint32_t used = 0;
    bool any = false;
    uint32_t oldest = 0, newest = 0;
    bool operator==(const Report &o) const {
        return findings == o.findings && used == o.used && any == o.any && oldest == o.oldest && newest == o.newest;
    }
    void problem(long slot, const std::string &check, const std::string &text) {
        findings.push_back({true, slot, false, 0, check, text});
    }
    void problem(long slot, uint32_t seq, const std::string &check, const std::string &text) {
        findings.push_back({true, slot, true, seq, check, text});
    }
    void note(long slot, uint32_t seq, const std::string &check, const std::string &text) {
        findings.push_back({false, slot, true, seq, check, text});
    }
    size_t count(bool problems) const {
        size_t n = 0;
        for (const Finding &f : findings) n += f.problem == problems;
        return n;
    }
};

enum class Kind { Blank, Final, Continued, Unreadable };

struct Slot {
    Kind kind = Kind::Unreadable;
    uint32_t seq = 0;
    uint16_t len = 0;
    bool marked = false;
};

std::string num(uint64_t v) { return std::to_string(v); }

// ---- The file and its lock ----

class File {
public:
    explicit File(int fd) : fd_(fd) {}
    ~File() {
        if (fd_ >= 0) close(fd_);
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    // The whole-file read lock, retried while a writer holds it. Files where
    // record locks are not available are read without.
    bool lock() {
        struct flock fl = {};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
            if (fcntl(fd_, F_SETLK, &fl) == 0) {
                locked_ = true;
                return true;
            }
            if (errno != EAGAIN && errno != EACCES && errno != EINTR) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    void unlock() {
        if (!locked_) return;
        struct flock fl = {};
        fl.l_type = F_UNLCK;
        fl.l_whence = SEEK_SET;
        fcntl(fd_, F_SETLK, &fl);
        locked_ = false;
    }

    // Exactly n bytes at offset, or false.
    bool readAt(void *buf, size_t n, off_t at) {
        size_t done = 0;
        while (done < n) {
            const ssize_t got = pread(fd_, static_cast<char *>(buf) + done, n - done, at + static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                if (got == 0) errno = EIO;
                return false;
            }
            done += static_cast<size_t>(got);
        }
        return true;
    }

    int fd() const { return fd_; }

private:
    int fd_;
    bool locked_ = false;
};

// ---- The header ----

enum class HeaderResult { Usable, Damaged, NotALog, Unreadable };

HeaderResult readHeader(File &f, Geometry *g, Report *r) {
    struct stat st;
    if (fstat(f.fd(), &st) != 0) return HeaderResult::Unreadable;
    g->fileSize = st.st_size;
    unsigned char h[kTextSlotsAt] = {};
    const size_t have = st.st_size < static_cast<off_t>(sizeof h) ? static_cast<size_t>(st.st_size) : sizeof h;
    if (!f.readAt(h, have, 0)) return HeaderResult::Unreadable;

    if (have >= kBinHeader && be32(h) == kBinMagic) {
        g->text = false;
        g->stated = be32(h + 4);
        g->L = be16(h + 8);
        g->slotsAt = kBinHeader;
        g->H = kBinRecHeader;
        if (g->L < kBinMinSlot) {
            r->problem(-1, "header", "slot length " + num(g->L) + " is below " + num(kBinMinSlot));
            return HeaderResult::Damaged;
        }
    } else {
        if (have < 7 || std::memcmp(h, "#!clog ", 7) != 0) return HeaderResult::NotALog;
        g->text = true;
        g->slotsAt = kTextSlotsAt;
        g->H = kTextRecHeader;
        if (have < kTextSlotsAt) {
            r->problem(-1, "header", "the file ends inside the header, at byte " + num(have));
            return HeaderResult::Damaged;
        }
        uint32_t L = 0;
        const bool sizeOk = hexField(h + 7, 8, &g->stated);
        const bool lenOk = hexField(h + 16, 4, &L);
        const bool timeOk = hexField(h + 21, 8, &g->created);
        g->L = L;
        if (!sizeOk) r->problem(-1, "header", "the size field is not 8 hexadecimal digits");
        if (!lenOk) r->problem(-1, "header", "the slot length field is not 4 hexadecimal digits");
        if (!timeOk) r->problem(-1, "header", "the creation time field is not 8 hexadecimal digits");
        bool sep = true;
        for (size_t at : {15, 20, 29, 83}) sep = sep && h[at] == ' ';
        if (!sep || h[30] != '\n' || h[84] != '\n')
            r->problem(-1, "header", "the spaces and newlines between the header fields are not in place");
        if (!sizeOk || !lenOk) return HeaderResult::Damaged;
        if (g->L < kTextMinSlot) {
            r->problem(-1, "header", "slot length " + num(g->L) + " is below " + num(kTextMinSlot));
            return HeaderResult::Damaged;
        }
    }
    const uint64_t stated = g->stated;
    const uint64_t real = static_cast<uint64_t>(st.st_size);
    if (stated > real)
        r->problem(-1, "size", "the file is " + num(stated - real) + " bytes shorter than its header states");
    else if (stated < real)
        r->problem(-1, "size", "the file is " + num(real - stated) + " bytes longer than its header states");
    const uint64_t end = stated < real ? stated : real;
    g->N = end > g->slotsAt ? static_cast<uint32_t>((end - g->slotsAt) / g->L) : 0;
    g->F = static_cast<long>(g->L) - static_cast<long>(g->H) - 1;
    g->K = g->F - 2;
    if (g->N == 0) {
        r->problem(-1, "header", "the file holds no whole slot");
        return HeaderResult::Damaged;
    }
    return HeaderResult::Usable;
}

// The text form ends with the start of a blank slot, cut to the stated
// size, and a newline.
void checkFiller(File &f, const Geometry &g, Report *r) {
    if (!g.text || static_cast<off_t>(g.stated) > g.fileSize) return;
    const uint32_t at = g.slotsAt + g.N * g.L;
    if (at >= g.stated) return;
    const uint32_t n = g.stated - at;
    std::string want;
    const uint32_t k = n - 1;
    want.assign("[              ]", k < kTextRecHeader ? k : kTextRecHeader);
    if (k > kTextRecHeader) want.append(k - kTextRecHeader, '.');
    want += '\n';
    std::string got(n, '\0');
    if (!f.readAt(&got[0], n, at) || got != want)
        r->problem(-1, "filler", "the " + num(n) + " bytes after the last slot are not the filler");
}

// ---- Slots ----

bool noNewline(const unsigned char *p, size_t n) { return std::memchr(p, '\n', n) == nullptr; }

bool allAre(const unsigned char *p, size_t n, unsigned char c) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != c) return false;
    return true;
}

// Decodes one slot and checks its bytes on their own.
Slot decodeSlot(const Geometry &g, const unsigned char *p, long i, Report *r) {
    Slot s;
    const uint32_t L = g.L, H = g.H;
    const unsigned char open = g.text ? p[0] : p[6], close = g.text ? p[15] : p[7];
    const unsigned char plainOpen = g.text ? '[' : 0, plainClose = g.text ? ']' : 0;
    if (open == kMarkOpen && close == kMarkClose) {
        s.marked = true;
    } else if (open != plainOpen || close != plainClose) {
        r->problem(i, "record-header", g.text ? "the record header is not enclosed in brackets"
                                              : "bytes 6 and 7 of the record header are neither zero nor a mark");
        return s;
    }
    bool blank;
    if (g.text) {
        blank = allAre(p + 1, 14, ' ');
        if (!blank) {
            uint32_t seq = 0, len = 0;
            if (!hexField(p + 1, 8, &seq) || p[9] != ' ' || !hexField(p + 10, 4, &len) || p[14] != ' ') {
                r->problem(i, "record-header", "the record header does not hold a number and a length field");
                return s;
            }
            s.seq = seq;
            s.len = static_cast<uint16_t>(len);
        }
    } else {
        s.seq = be32(p);
        s.len = be16(p + 4);
        blank = s.seq == 0 && s.len == 0;
    }
    const unsigned char fill = g.text ? '.' : 0;
    if (blank) {
        s.kind = Kind::Blank;
        if (s.marked) r->problem(i, "mark", "a blank slot carries the mark of an overwritten beginning");
        const bool fillOk = g.text ? allAre(p + H, L - H - 1, fill) && p[L - 1] == '\n' : allAre(p + H, L - H, 0);
        if (!fillOk) r->problem(i, "fill", "a blank slot holds bytes other than its fill");
        return s;
    }
    if (s.len == 0) {
        r->problem(i, s.seq, "length", "the length field is 0");
        return s;
    }
    if (static_cast<long>(s.len) - 1 <= g.F) {
        s.kind = Kind::Final;
        const size_t n = s.len - 1u;
        if (!noNewline(p + H, n)) r->problem(i, s.seq, "text", "the text holds a newline");
        bool fillOk;
        if (g.text) fillOk = allAre(p + H + n, L - H - n - 1, fill) && p[L - 1] == '\n';
        else fillOk = p[H + n] == '\n' && allAre(p + H + n + 1, L - H - n - 1, 0);
        if (!fillOk) r->problem(i, s.seq, "fill", "text bytes where the fill should be");
        return s;
    }
    s.kind = Kind::Continued;
    if (g.K < 1) {
        r->problem(i, s.seq, "length", "the length field " + num(s.len) + " does not fit a slot this small");
        s.kind = Kind::Unreadable;
        return s;
    }
    if (!(p[L - 3] == ' ' && p[L - 2] == '\\' && p[L - 1] == '\n')) {
        r->problem(i, s.seq, "length",
                   "the length field " + num(s.len) + " says the line goes on, but the slot has no continuation marker");
        s.kind = Kind::Unreadable;
    } else if (!noNewline(p + H, static_cast<size_t>(g.K)))
        r->problem(i, s.seq, "text", "the text holds a newline");
    return s;
}

// Reads and decodes every slot, a bounded batch under each read lock.
// False when the file could not be read or locked.
bool readSlots(File &f, const Geometry &g, std::vector<Slot> *slots, Report *r, std::string *why) {
    slots->assign(g.N, Slot());
    const uint32_t perBatch = kBatchBytes / g.L > 0 ? static_cast<uint32_t>(kBatchBytes / g.L) : 1;
    std::vector<unsigned char> buf(size_t{perBatch} * g.L);
    for (uint32_t first = 0; first < g.N; first += perBatch) {
        const uint32_t n = g.N - first < perBatch ? g.N - first : perBatch;
        if (!f.lock()) {
            *why = "Could not lock file for reading: another process kept it locked.";
            return false;
        }
        const bool ok = f.readAt(buf.data(), size_t{n} * g.L, g.slotsAt + off_t{first} * g.L);
        const int e = errno;
        if (ok && first == 0) checkFiller(f, g, r);
        f.unlock();
        if (!ok) {
            *why = std::strerror(e);
            return false;
        }
        for (uint32_t k = 0; k < n; ++k) (*slots)[first + k] = decodeSlot(g, buf.data() + size_t{k} * g.L, first + k, r);
    }
    return true;
}

// ---- The numbering ----

bool known(const Slot &s) { return s.kind == Kind::Final || s.kind == Kind::Continued; }

// Neighbouring chunks: the same line, or the next one.
bool follows(uint32_t before, uint32_t after) { return after == before || after == before + 1; }

// Checks the order of the slots: from the oldest to the newest every chunk
// goes on the line before it or starts the next one, every chain of
// continued chunks goes on with the length fields the appender writes, and
// the log wraps in one place. An overrun leaves the oldest line without its
// first chunks; that is not damage.
void checkNumbering(const Geometry &g, std::vector<Slot> &slots, Report *r) {
    const uint32_t N = g.N;
    auto at = [&](uint64_t i) -> Slot & { return slots[static_cast<size_t>(i % N)]; };

    // Written slots come first; once the log has gone round there are no
    // blank ones.
    uint32_t blankFrom = N;
    for (uint32_t i = 0; i < N; ++i)
        if (slots[i].kind == Kind::Blank) {
            blankFrom = i;
            break;
        }
    for (uint32_t i = blankFrom; i < N; ++i)
        if (slots[i].kind != Kind::Blank) {
            r->problem(blankFrom, "blank", "a blank slot lies among written slots");
            break;
        }
    const bool full = blankFrom == N;

    // A number that agrees with neither neighbour, while they agree with
    // each other, is a damaged number.
    if (N >= 3) {
        for (uint32_t i = 0; i < N; ++i) {
            Slot &s = slots[i];
            const Slot &p = at(i + N - 1), &n = at(i + 1);
            if (!full && (i == 0 || i + 1 >= blankFrom)) continue;
            if (!known(s) || !known(p) || !known(n)) continue;
            if (follows(p.seq, s.seq) || follows(s.seq, n.seq)) continue;
            const bool neighboursAgree = n.seq - p.seq <= 2;
            const bool wrapBetween = full && p.seq - n.seq < N;
            if (!neighboursAgree && !wrapBetween) continue;
            r->problem(i, s.seq, "sequence", "number out of sequence between " + num(p.seq) + " and " + num(n.seq));
            s.kind = Kind::Unreadable;
        }
    }

    // The oldest slot: slot 0 until the log is full, then the slot after the
    // place where the numbering wraps.
    uint32_t start = 0;
    if (full) {
        std::vector<uint32_t> idx;
        for (uint32_t i = 0; i < N; ++i)
            if (known(slots[i])) idx.push_back(i);
        // Of the places where the numbers step back by less than N, the
        // widest step is the one from the newest line to the oldest.
        bool found = false;
        uint32_t widest = 0;
        for (size_t k = 0; k < idx.size(); ++k) {
            const Slot &p = slots[idx[(k + idx.size() - 1) % idx.size()]], &s = slots[idx[k]];
            const uint32_t step = p.seq - s.seq;
            if (!follows(p.seq, s.seq) && step < N && (!found || step > widest)) {
                start = idx[k];
                widest = step;
                found = true;
            }
        }
        if (!found && !idx.empty()) r->problem(0, "wrap", "the numbering has no place where it wraps");
    }
    const uint32_t count = full ? N : blankFrom;
    r->used = count;

    bool havePrev = false;
    Slot prev;
    uint32_t prevAt = 0, prevLen = 0, lineStart = 0;
    bool first = true;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t i = static_cast<uint32_t>((uint64_t{start} + k) % N);
        const Slot &s = slots[i];
        if (!known(s)) {
            havePrev = false;
            first = false;
            continue;
        }
        if (!r->any) {
            r->any = true;
            r->oldest = s.seq;
        }
        r->newest = s.seq;
        if (s.marked) {
            if (first) r->note(i, s.seq, "headless", "the line's beginning was overwritten");
            else r->problem(i, s.seq, "mark", "marked as overwritten at its beginning, but it is not the oldest line");
        }
        if (havePrev) {
            if (prev.kind == Kind::Continued && s.seq == prev.seq) {
                const long want = static_cast<long>(prevLen) - g.K;
                if (s.len != want) {
                    r->problem(i, s.seq, "length",
                               "the length field " + num(s.len) + " does not go on from " + num(prevLen) +
                                   " in slot " + num(prevAt) + " (expected " + num(static_cast<uint64_t>(want)) + ")");
                    // The chain goes on from what the field should hold: one
                    // damaged field is reported once, not again in the next
                    // chunk.
                    prev = s;
                    prev.kind = want - 1 > g.F ? Kind::Continued : Kind::Final;
                    prevLen = static_cast<uint32_t>(want);
                    prevAt = i;
                    first = false;
                    continue;
                }
            } else if (s.seq == prev.seq) {
                r->problem(i, s.seq, "sequence", "number repeated after the last chunk of its line in slot " + num(prevAt));
            } else {
                if (prev.kind == Kind::Continued) r->note(lineStart, prev.seq, "cut", "the line's later chunks are missing");
                if (s.seq != prev.seq + 1)
                    r->problem(i, s.seq, "sequence",
                               "number " + num(s.seq) + " does not follow " + num(prev.seq) + " in slot " + num(prevAt));
                lineStart = i;
            }
        } else {
            lineStart = i;
        }
        prev = s;
        prevLen = s.len;
        prevAt = i;
        havePrev = true;
        first = false;
    }
    if (havePrev && prev.kind == Kind::Continued) r->note(lineStart, prev.seq, "cut", "the line's later chunks are missing");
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
    s += "]}\n";
    std::fputs(s.c_str(), stdout);
}

// ---- Arguments ----

struct Options {
    bool json = false;
    const char *file = nullptr;
};

bool parseArgs(int argc, char **argv, Options *opt) {
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (!optionsDone && arg[0] == '-' && arg[1] != '\0') {
            if (std::strcmp(arg, "--") == 0) {
                optionsDone = true;
            } else if (std::strcmp(arg, "--json") == 0) {
                opt->json = true;
            } else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
                clogtools::showHelp(printUsage);
            } else if (std::strcmp(arg, "--version") == 0) {
                clogtools::showVersion();
            } else {
                clogtools::unknownOption(arg);
                return false;
            }
        } else if (opt->file) {
            clogtools::failUsage("only one LOG can be given");
            return false;
        } else {
            opt->file = arg;
        }
    }
    if (!opt->file) {
        printUsage(stderr);
        return false;
    }
    return true;
}

constexpr int kSound = 0, kDamaged = 1, kUnusable = 2;

} // namespace

int main(int argc, char **argv) {
    clogtools::setProgname(argc, argv, "ringverify");
    Options opt;
    if (!parseArgs(argc, argv, &opt)) return kUnusable;

    int fd;
    do {
        fd = open(opt.file, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        failFile(opt.file, std::strerror(errno));
        return kUnusable;
    }
    File f(fd);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        failFile(opt.file, S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
        return kUnusable;
    }

    Report report, previous;
    std::vector<Finding> common; // the findings every scan so far made
    Geometry g;
    bool usable = false;
    for (int scan = 0; scan < kMaxScans; ++scan) {
        Report r;
        g = Geometry();
        if (!f.lock()) {
            failFile(opt.file, "Could not lock file for reading: another process kept it locked.");
            return kUnusable;
        }
        const HeaderResult hr = readHeader(f, &g, &r);
        const int e = errno;
        f.unlock();
        if (hr == HeaderResult::NotALog) {
            failFile(opt.file, clog_error_str(CLOG_ERR_NOTCLOG));
            return kUnusable;
        }
        if (hr == HeaderResult::Unreadable) {
            failFile(opt.file, std::strerror(e));
            return kUnusable;
        }
        usable = hr == HeaderResult::Usable;
        if (usable) {
            std::vector<Slot> slots;
            std::string why;
            if (!readSlots(f, g, &slots, &r, &why)) {
                failFile(opt.file, why);
                return kUnusable;
            }
            checkNumbering(g, slots, &r);
        }
        // One batch is one consistent view. Several may catch a writer
        // between them, and what that makes up moves on with the writer:
        // damage stays where it is, scan after scan.
        if (scan == 0) {
            common = r.findings;
        } else {
            std::vector<Finding> kept;
            for (const Finding &x : r.findings)
                for (const Finding &y : common)
                    if (x == y) {
                        kept.push_back(x);
                        break;
                    }
            common.swap(kept);
        }
        const bool oneBatch = !usable || size_t{g.N} * g.L <= kBatchBytes;
        const bool agrees = scan > 0 && r == previous;
        report = r;
        previous = std::move(r);
        if (oneBatch || agrees || report.count(true) == 0) break;
        report.findings = common;
        if (report.count(true) == 0) break;
    }

    if (opt.json) printJson(opt.file, g, report, usable);
    else printText(opt.file, g, report, usable);
    if (!clogtools::flushOutput()) return kUnusable;
    return report.count(true) ? kDamaged : kSound;
}
