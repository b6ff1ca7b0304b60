// Appending lines: each non-empty line of the buffer gets the next number and
// goes into the slot after the newest record, split into chunks over
// consecutive slots when it does not fit one.
#include "clog_internal.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <type_traits>
#if CLOG_FAST_NEWLINES
#include <emmintrin.h>
#endif

using namespace clogfmt;

size_t clogCutLine(const char *buf, const char **next) {
    const char *nl = std::strchr(buf, '\n');
    if (!nl) {
        *next = nullptr;
        return std::strlen(buf);
    }
    // A newline at the very end ends the last line; it starts no empty one.
    *next = nl[1] != '\0' ? nl + 1 : nullptr;
    return static_cast<size_t>(nl - buf);
}

uint16_t clogParseBuffer(const char *buf, const char **next) {
    return static_cast<uint16_t>(clogCutLine(buf, next));
}

namespace {

// Whether the log can hold a line of n bytes (n > 0): its first chunk's
// length field must describe it, a longer line needs continued chunks that
// carry text, and a split line must leave at least one slot to the other
// records, or no walk could tell its end from its start. (A single-slot
// line always fits, also in a log of one slot.)
bool lineFits(const ClogObject *h, size_t n) {
    if (n > kMaxLine) return false;
    const long F = clogFinalCapacity(h), K = clogContinuedCapacity(h);
    if (static_cast<long>(n) <= F) return true;
    if (K < 1) return false;
    const size_t slots = 1 + (n - static_cast<size_t>(F) + static_cast<size_t>(K) - 1) / static_cast<size_t>(K);
    return slots < h->numLines;
}

// What the scan before writing learnt: the number of lines, and the lengths
// of the first of them, so that writing need not look for their ends again.
struct LineScan {
    static constexpr size_t kNoted = 1024;
    size_t count = 0;
    uint32_t len[kNoted];
};

// Hands onLine(start, length) every line of buf as clogCutLine cuts them,
// until it answers false. Newlines are looked for 64 bytes at a time where
// the machine allows, rather than with one search per line, each of which
// would have to wait for the end of the line before.
template <class OnLine>
bool forEachLine(const char *buf, OnLine onLine) {
    const size_t total = std::strlen(buf);
    const char *const end = buf + total;
    const char *start = buf;
    const char *p = buf;
#if CLOG_FAST_NEWLINES
    const __m128i nl = _mm_set1_epi8('\n');
    auto newlines = [&nl](const char *at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
        return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl))));
    };
    for (; end - p >= 64; p += 64) {
        uint64_t m = newlines(p) | newlines(p + 16) << 16 | newlines(p + 32) << 32 | newlines(p + 48) << 48;
        for (; m; m &= m - 1) {
            const char *q = p + __builtin_ctzll(m);
            if (!onLine(start, static_cast<size_t>(q - start))) return false;
            start = q + 1;
        }
    }
#endif
    for (; p < end; ++p) {
        if (*p != '\n') continue;
        if (!onLine(start, static_cast<size_t>(p - start))) return false;
        start = p + 1;
    }
    // What follows the last newline is a line, unless the buffer ends with
    // that newline; an empty buffer is one empty line.
    if (start < end || total == 0) return onLine(start, static_cast<size_t>(end - start));
    return true;
}

// Checks every line before anything is written, so that a refused call
// stores nothing.
bool allLinesFit(const ClogObject *h, const char *buf, LineScan *scan) {
    return forEachLine(buf, [h, scan](const char *, size_t n) {
        if (n > 0 && !lineFits(h, n)) return false;
        if (scan->count < LineScan::kNoted) scan->len[scan->count] = static_cast<uint32_t>(n);
        ++scan->count;
        return true;
    });
}

#if CLOG_FAST_HEX
// The n (8 or 4) lower-case hex digits of v, most significant first, as
// clogULToHexStr writes them: the first in the lowest byte of the word.
template <int n>
std::conditional_t<n == 8, uint64_t, uint32_t> hexDigits(uint32_t v) {
    using Word = std::conditional_t<n == 8, uint64_t, uint32_t>;
    constexpr Word ones = static_cast<Word>(0x0101010101010101ull);
    constexpr Word evenBytes = static_cast<Word>(0x00ff00ff00ff00ffull);
    // The bytes of v, most significant first, each spread over two bytes:
    // its high digit's value, then its low digit's.
    Word x;
    if constexpr (n == 8) {
        x = __builtin_bswap32(v);
        x = (x | x << 16) & 0x0000ffff0000ffffull;
    } else {
        x = __builtin_bswap16(static_cast<uint16_t>(v));
    }
    x = (x | x << 8) & evenBytes;
    x = (x >> 4 & ones * 0x0f & evenBytes) | (x & ones * 0x0f & evenBytes) << 8;
    // Digit values to digits: "0" to "9", and "a" on for 10 and more.
    return x + ones * '0' + ((x + ones * 6) >> 4 & ones) * ('a' - '0' - 10);
}

// The two digits of every byte value, the first in the low byte.
struct HexPairs {
    uint16_t of[256];
    constexpr HexPairs() : of() {
        for (int i = 0; i < 256; ++i)
            of[i] = static_cast<uint16_t>(kHexDigits[i >> 4] | kHexDigits[i & 15] << 8);
    }
};
constexpr HexPairs kHexPairs;

// Text-form record headers of consecutive slots, composed as two words.
// The digits of a number's upper 24 bits, and those of a length, mostly stay
// from one slot to the next: they are worked out again only when they change.
class TextHeaders {
public:
    void put(char *image, uint32_t seq, uint16_t len) {
        if (!numberKnown_ || seq >> 8 != high_) {
            high_ = seq >> 8;
            upper_ = hexDigits<8>(seq) & 0x0000ffffffffffffull;
            numberKnown_ = true;
        }
        if (!lengthKnown_ || len != len_) {
            len_ = len;
            tail_ = uint64_t{' '} << 8 | uint64_t{hexDigits<4>(len)} << 16 | uint64_t{' '} << 48 |
                    uint64_t{']'} << 56;
            lengthKnown_ = true;
        }
        // "[", the first seven digits; the eighth, " ", the length, " ]".
        const uint64_t digits = upper_ | uint64_t{kHexPairs.of[seq & 0xff]} << 48;
        const uint64_t first = uint64_t{'['} | digits << 8, second = digits >> 56 | tail_;
        std::memcpy(image, &first, 8);
        std::memcpy(image + 8, &second, 8);
    }

private:
    bool numberKnown_ = false, lengthKnown_ = false;
    uint32_t high_ = 0;
    uint16_t len_ = 0;
    uint64_t upper_ = 0, tail_ = 0;
};
#else
class TextHeaders {
public:
    void put(char *image, uint32_t seq, uint16_t len) {
        image[0] = '[';
        clogULToHexStr(seq, image + kTextSeqAt, 4);
        image[9] = ' ';
        clogULToHexStr(len, image + kTextLenAt, 2);
        image[14] = ' ';
        image[15] = ']';
    }
};
#endif

// Builds the slot image of one chunk: `take` text bytes of a line with
// `remaining` bytes still to store; continued when take < remaining.
// The geometry comes as values: the image may alias the handle for all the
// compiler knows, and would make it read the handle again after each store.
void buildSlot(uint32_t L, bool isText, TextHeaders &headers, char *image, uint32_t seq, size_t remaining,
               const char *text, size_t take) {
    const bool continued = take < remaining;
    const uint16_t len = static_cast<uint16_t>(remaining + 1);
    const uint32_t H = isText ? kTextRecHeader : kBinRecHeader;
    if (isText) {
        headers.put(image, seq, len);
        std::memcpy(image + H, text, take);
        if (continued) {
            image[L - 3] = kMarker[0];
            image[L - 2] = kMarker[1];
        } else if (H + take < L - 1) {
            std::memset(image + H + take, kTextFill, L - 1 - H - take);
        }
        image[L - 1] = '\n';
    } else {
        auto *u = reinterpret_cast<unsigned char *>(image);
        putBE32(u, seq);
        putBE16(u + 4, len);
        u[6] = u[7] = 0;
        std::memcpy(image + H, text, take);
        if (continued) {
            image[L - 3] = kMarker[0];
            image[L - 2] = kMarker[1];
            image[L - 1] = '\n';
        } else {
            image[H + take] = '\n';
            std::memset(image + H + take + 1, kBinFill, L - H - take - 1);
        }
    }
}

// The lines of a buffer one after another, as clogCutLine cuts them: the
// lengths the scan noted, then, past them, cut again.
class LineCursor {
public:
    LineCursor(const char *buf, const LineScan &scan) : p_(buf), scan_(scan) {}
    // The next line's text and length; false after the last.
    bool next(const char **text, size_t *len) {
        if (!p_) return false;
        const char *following;
        if (line_ < LineScan::kNoted) {
            *len = scan_.len[line_];
            following = line_ + 1 < scan_.count ? p_ + *len + 1 : nullptr;
        } else {
            *len = clogCutLine(p_, &following);
        }
        *text = p_;
        p_ = following;
        ++line_;
        return true;
    }

private:
    const char *p_;
    const LineScan &scan_;
    size_t line_ = 0;
};

// Where the next line goes: the number after the newest and the slot after
// its last chunk, or 0 in slot 0 for an empty log. A newest lookup that
// fails stops the append: starting over at slot 0 would write over records
// that could not be seen.
int nextPlace(ClogObject *h, uint32_t *seq, uint32_t *slot) {
    uint32_t newest;
    const int rc = clogFindLast(h, &newest);
    if (rc == CLOG_NOLINES) {
        *seq = *slot = 0;
        return CLOG_OK;
    }
    if (rc != CLOG_OK) return rc;
    *seq = newest + 1;
    *slot = h->lastSlot + 1 < h->numLines ? h->lastSlot + 1 : 0;
    return CLOG_OK;
}

// Stores the lines of one call, each in the slots after the previous one.
class SlotWriter {
public:
    SlotWriter(ClogObject *h, char *scratch, uint32_t seq, uint32_t slot)
        : h_(h), scratch_(scratch), L_(h->lineLength), N_(h->numLines), isText_(h->isTextFormat != 0),
          F_(static_cast<size_t>(clogFinalCapacity(h))), K_(F_ - 2), seq_(seq), slot_(slot) {}

    // Stores one non-empty line of n bytes, chunk after chunk, and numbers
    // it; 0 or the method's status at the first chunk that failed.
    int storeLine(const char *text, size_t n) {
        for (size_t remaining = n; remaining > 0;) {
            const size_t take = remaining <= F_ ? remaining : K_;
            if (const int rc = writeChunk(text, remaining, take); rc != 0) return rc;
            text += take;
            remaining -= take;
        }
        ++seq_;
        return 0;
    }

private:
    // Writes one chunk into the slot after the newest: `take` text bytes of
    // a line with `remaining` still to store. The image is built aside and
    // stored in one piece, in place too: built in place, a header would
    // stand over the old text for as long as the text takes to copy, and a
    // writer killed then would leave a chunk that names one line and holds
    // another's text. Once it is stored, the chunk is the newest.
    int writeChunk(const char *text, size_t remaining, size_t take) {
        if (const int rc = markSurvivor(clogSlotInView(h_, slot_)); rc != 0) return rc;
        buildSlot(L_, isText_, headers_, scratch_, seq_, remaining, text, take);
        if (const int rc = clogPutSlot(h_, slot_, scratch_); rc != 0) return rc;
        h_->isEmpty = 0;
        h_->lastSlot = slot_;
        if (++slot_ == N_) slot_ = 0;
        return 0;
    }

    // Before slot_ is overwritten: when it holds a continued chunk of another
    // line whose next chunk follows in the slot after it, that next chunk is
    // about to become the line's first surviving one, and is marked so that
    // readers do not take the tail for a whole line. Marked first, so that a
    // writer killed in between leaves the mark on a line still whole, where
    // no reader looks (a line's mark is read on its first chunk). When the
    // marked chunk is overwritten in turn, the one after it is marked.
    // inPlace: the slot's bytes where it is built in place, else NULL.
    int markSurvivor(const char *inPlace) {
        if (F_ < 3) return 0; // no continued chunks in slots this small
        // Every continued chunk ends with the marker: without it, the slot
        // holds none, as two loads tell where the slot is at hand.
        if (inPlace && (inPlace[L_ - 3] != kMarker[0] || inPlace[L_ - 2] != kMarker[1])) return 0;
        ClogRecHeader old, next;
        int rc = oldHeader(slot_, inPlace != nullptr, &old);
        if (rc != CLOG_OK) return rc < 0 ? rc : 0; // a blank slot: nothing to mark
        if (old.seq == seq_ || old.len <= F_ + 1) return 0;
        const uint32_t after = slot_ + 1 == N_ ? 0 : slot_ + 1;
        rc = oldHeader(after, inPlace != nullptr, &next);
        if (rc != CLOG_OK) return rc < 0 ? rc : 0;
        if (next.seq != old.seq || size_t{next.len} + K_ != old.len) return 0;
        return clogMarkHeadless(h_, after);
    }

    // The record header of a slot not yet written by this chunk. In place it
    // is read where it is. Through the method, reads between writes would
    // cost the stream a flush and a seek for every chunk: the headers are
    // read ahead, a run of slots at a time (the run doubling up to 256 for a
    // call that goes on), and each is used before its slot is written. A
    // run is kept below N slots, so none of them is written while it lasts.
    int oldHeader(uint32_t slot, bool inPlace, ClogRecHeader *out) {
        if (inPlace) return clogGetRecHeader(h_, slot, out);
        uint32_t i = slot >= ahead_.from ? slot - ahead_.from : slot + N_ - ahead_.from;
        if (i >= ahead_.count) {
            ahead_.run = ahead_.run < kMostAhead ? ahead_.run * 2 : kMostAhead;
            ahead_.count = N_ > ahead_.run ? ahead_.run : (N_ > 1 ? N_ - 1 : 1);
            ahead_.from = slot;
            for (uint32_t k = 0, at = slot; k < ahead_.count; ++k, at = at + 1 == N_ ? 0 : at + 1) {
                ahead_.rc[k] = clogGetRecHeader(h_, at, &ahead_.rh[k]);
                if (ahead_.rc[k] < 0) {
                    ahead_.count = 0; // tried again next time
                    return ahead_.rc[k];
                }
            }
            i = 0;
        }
        *out = ahead_.rh[i];
        return ahead_.rc[i];
    }

    static constexpr uint32_t kMostAhead = 256;
    struct ReadAhead {
        uint32_t from = 0, count = 0, run = 1;
        int rc[kMostAhead];
        ClogRecHeader rh[kMostAhead];
    } ahead_;

    ClogObject *const h_;
    char *const scratch_;
    // The geometry as values: a slot image may alias the handle for all the
    // compiler knows, and would make it read the handle again after each
    // store.
    const uint32_t L_, N_;
    const bool isText_;
    const size_t F_, K_;
    uint32_t seq_, slot_;
    TextHeaders headers_;
};

// Makes what was stored visible and dated: the flush, then the times,
// through the descriptor, so that a path renamed or replaced since is not
// touched.
int finishAppend(ClogObject *h) {
    Delegator &d = h->delegator;
    if (const int rc = d.flush(&d); rc != 0) return rc;
    if (h->isLocalFile) futimens(h->fd, nullptr);
    return CLOG_OK;
}

// Stores the lines of one call through writer, from where the previous call
// ended; 0 or the method's status at the first chunk that failed. scan
// holds what allLinesFit learnt of buf. Nothing is flushed yet.
int storeCall(SlotWriter &writer, const char *buf, const LineScan &scan) {
    LineCursor lines(buf, scan);
    const char *text;
    size_t n;
    while (lines.next(&text, &n)) {
        if (n == 0) continue;
        if (const int rc = writer.storeLine(text, n); rc != 0) return rc;
    }
    return CLOG_OK;
}

void fail(ClogCall *c, int status) {
    c->status = status;
    c->error = errno;
}

} // namespace

// The append proper, under both locks. Each call's lines are checked first,
// so that a refused call stores nothing; the newest is looked up once, at the
// first call that stores, and every call goes on where the one before it
// ended. After a storage failure nothing more is attempted; the flush and the
// time update are made once a round, for every call that stored its lines.
void clogAppendLocked(ClogObject *h, ClogCall *first, const ClogCallSource *src) {
    LineScan scan;
    const ClogSlotBuffer slotBuffer(h->lineLength);
    std::optional<SlotWriter> writer;
    // The slot after the newest, found once, when the first call stores.
    auto ready = [&]() -> int {
        if (writer) return CLOG_OK;
        if (!slotBuffer.get()) return CLOG_ERR_NOMEM;
        uint32_t seq, slot;
        if (const int rc = nextPlace(h, &seq, &slot); rc != CLOG_OK) return rc;
        writer.emplace(h, slotBuffer.get(), seq, slot);
        return CLOG_OK;
    };
    for (ClogCall *round = first; round;) {
        const ClogCall *failed = nullptr; // the call whose storing failed
        bool anyStored = false;
        for (ClogCall *c = round; c; c = c->next) {
            scan.count = 0;
            if (failed) {
                c->status = failed->status;
                c->error = failed->error;
            } else if (c->buf && !allLinesFit(h, c->buf, &scan)) {
                c->status = CLOG_ERR_TOOLONG;
            } else {
                int rc = ready();
                if (rc == CLOG_OK) rc = storeCall(*writer, c->buf, scan);
                if (rc != CLOG_OK) {
                    fail(c, rc);
                    failed = c;
                } else {
                    c->status = CLOG_OK;
                    anyStored = true;
                }
            }
            if (!c->next && src && src->more) src->more(src->ctx, c);
        }
        if (anyStored) {
            if (const int rc = finishAppend(h); rc != CLOG_OK) {
                for (ClogCall *c = round; c; c = c->next) {
                    if (c->status != CLOG_OK) continue;
                    fail(c, rc);
                    failed = c;
                }
            }
        }
        round = !failed && src && src->nextRound ? src->nextRound(src->ctx, round) : nullptr;
    }
}

int clogAppendUnderLocks(ClogObject *h, ClogCall *first, const ClogCallSource *src) {
    ClogProcessLock pl;
    // A closed handle is read-only too; its descriptor is not locked.
    if (h->openMode != O_RDWR) return first->status = CLOG_ERR_WRITEPERM;
    if (!clogHasLog(h)) return first->status = CLOG_ERR_NOTCLOG;
    ClogFileLock fl(h, F_WRLCK);
    if (fl.status() != 0) {
        fail(first, fl.status());
        return fl.status();
    }
    clogAppendLocked(h, first, src);
    return CLOG_OK;
}

int clogWriteAlone(ClogObject *h, const char *buf) {
    ClogCall call;
    call.buf = buf;
    clogAppendUnderLocks(h, &call, nullptr);
    if (call.status < 0) errno = call.error;
    return call.status;
}

extern "C" int clog_write_rec(ClogObject *h, const char *buf) {
    if (!h) return CLOG_ERR_NULL;
    // A thread inside the library already (a reader's callback appending)
    // holds the process lock, which a group's leader may be waiting for.
    if (clogHoldsProcessLock()) return clogWriteAlone(h, buf);
    return clogGroupCommit(h, buf);
}
