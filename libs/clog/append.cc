// Appending lines: each non-empty line of the buffer gets the next number and
// goes into the slot after the newest record, split into chunks over
// consecutive slots when it does not fit one.
#include "append.h"

#include "dating.h"
#include "guard.h"
#include "layout.h"
#include "lookup.h"
#include "slots.h"
#include "sync.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

// Newlines are looked for with SSE2 where the machine has it; defining
// CLOG_PORTABLE (the CMake option of that name) builds the portable twin
// instead, so that it is tested too.
#if defined(__SSE2__) && defined(__GNUC__) && !defined(CLOG_PORTABLE)
#define CLOG_FAST_NEWLINES 1
#include <emmintrin.h>
#else
#define CLOG_FAST_NEWLINES 0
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

// The longest line the log can hold: its first chunk's length field must
// describe it, a longer line needs continued chunks that carry text, and a
// split line must leave at least one slot to the other records, or no walk
// could tell its end from its start. (A single-slot line always fits, also
// in a log of one slot.)
size_t longestFit(const ClogObject *h) {
    const long long F = clogFinalCapacity(h), K = clogContinuedCapacity(h), N = h->numLines;
    // 1 + ceil((n - F) / K) slots for n > F, fewer than N of them.
    const long long most = K >= 1 && N >= 2 ? F + K * (N - 2) : F;
    return most < 0 ? 0 : most < static_cast<long long>(kMaxLine) ? static_cast<size_t>(most) : kMaxLine;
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
    // The rest, under 64 bytes: 16 at a time, the last 16 ending at the end
    // of the buffer, their bytes already looked at left out.
    if (total >= 16) {
        while (p < end) {
            const char *at = end - p >= 16 ? p : end - 16;
            const int seen = static_cast<int>(p - at);
            for (uint64_t m = newlines(at) >> seen << seen; m; m &= m - 1) {
                const char *q = at + __builtin_ctzll(m);
                if (!onLine(start, static_cast<size_t>(q - start))) return false;
                start = q + 1;
            }
            p = at + 16;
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
    const size_t most = longestFit(h);
    return forEachLine(buf, [most, scan](const char *, size_t n) {
        if (n > most) return false;
        if (scan->count < LineScan::kNoted) scan->len[scan->count] = static_cast<uint32_t>(n);
        ++scan->count;
        return true;
    });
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


// The durable store (CLOG_SYNC_EACH): the chunks of a round are gathered
// first and then stored in steps with a barrier between them, so that a
// power cut at any instant, which may leave each page of the file as it was
// at the last barrier or as it is now, in any mix, leaves every line whole,
// cut or absent:
//
//  1. every slot about to be written loses its old length (its first digit
//     a space, text form; 0, binary form), so that the old number names no
//     text; the marks of surviving tails go in too; barrier;
//  2. the new chunks, each with its length blank: new numbers over no text;
//     barrier;
//  3. the lengths; the last barrier, which the caller takes once the file
//     lock is released.
//
// A torn page so only ever joins a header that names no text to any text,
// the numbers are all durable before any new line can read as whole, and
// a mark is durable before the line in front of it changes. Where every
// byte the round touches lies in one page (most one-slot appends), that
// page goes out whole or not at all: the chunks go in at once, and only the
// last barrier is taken.
class DurableStore {
public:
    explicit DurableStore(ClogObject *h)
        : h_(h), L_(h->lineLength), isText_(h->isTextFormat != 0) {}

    // Gathers the image of one chunk for slot; when the round would come
    // round to a slot it already holds, what it holds is stored first.
    int add(uint32_t slot, const char *image) {
        int rc = 0;
        if (slots_.size() == h_->numLines) rc = commit(false);
        slots_.push_back(slot);
        images_.insert(images_.end(), image, image + L_);
        return rc;
    }
    void mark(uint32_t slot) { marks_.push_back(slot); }
    bool empty() const { return slots_.empty(); }

    // Stores what was gathered in the steps above; with deferLast, the last
    // barrier is left to the caller (barrierFrom/To). 0 or the status of
    // the first step that failed.
    int commit(bool deferLast) {
        if (slots_.empty() && marks_.empty()) return 0;
        uint32_t from = UINT32_MAX, to = 0;
        auto span = [&](uint32_t at, uint32_t n) {
            if (at < from) from = at;
            if (at + n > to) to = at + n;
        };
        for (uint32_t slot : slots_) span(clogAbsLineToPos(h_, slot), L_);
        for (uint32_t slot : marks_) span(clogAbsLineToPos(h_, slot), clogRecHeaderSize(h_));
        const bool onePage = from / kPage == (to - 1) / kPage;
        Delegator &d = h_->delegator;
        int rc = 0;
        if (onePage) {
            for (uint32_t slot : marks_)
                if (rc == 0) rc = clogMarkHeadless(h_, slot);
            for (size_t i = 0; i < slots_.size() && rc == 0; ++i) rc = clogPutSlot(h_, slots_[i], image(i));
            if (rc == 0) rc = d.flush(&d);
        } else {
            // Each image's length, kept aside before step 2 blanks it.
            lengths_.resize(slots_.size() * 2);
            for (size_t i = 0; i < slots_.size(); ++i)
                std::memcpy(&lengths_[i * 2], image(i) + lenAt(), lenBytes());
            for (size_t i = 0; i < slots_.size(); ++i) blankLength(0, image(i));
            // A blank slot gets its new chunk, without text, at once: a blank
            // left before new chunks would read as the end of a log that has
            // not wrapped, and hide every line after it.
            for (size_t i = 0; i < slots_.size() && rc == 0; ++i) {
                ClogRecHeader old;
                rc = clogGetRecHeader(h_, slots_[i], &old);
                if (rc == CLOG_NOLINES) rc = clogPutSlot(h_, slots_[i], image(i));
                else if (rc == CLOG_OK) rc = blankLength(slots_[i], nullptr);
            }
            for (uint32_t slot : marks_)
                if (rc == 0) rc = clogMarkHeadless(h_, slot);
            if (rc == 0) rc = barrier(from, to);
            for (size_t i = 0; i < slots_.size() && rc == 0; ++i) rc = clogPutSlot(h_, slots_[i], image(i));
            if (rc == 0) rc = barrier(from, to);
            for (size_t i = 0; i < slots_.size() && rc == 0; ++i) rc = putBytes(slots_[i], &lengths_[i * 2]);
            if (rc == 0) rc = d.flush(&d);
        }
        if (rc == 0) {
            if (deferLast) {
                if (from < barrierFrom) barrierFrom = from;
                if (to > barrierTo) barrierTo = to;
            } else {
                rc = clogDataBarrier(h_, from, to);
            }
        }
        slots_.clear();
        images_.clear();
        marks_.clear();
        return rc;
    }

    // The bytes the last barrier is to cover; empty when none is owed.
    uint32_t barrierFrom = UINT32_MAX, barrierTo = 0;

private:
    static constexpr uint32_t kPage = 4096;

    char *image(size_t i) { return images_.data() + i * L_; }

    // Where the length field's first byte lies, and its size: the first
    // digit (text form) or the whole field (binary form) decides whether it
    // names any text.
    size_t lenAt() const { return isText_ ? kTextLenAt : 4; }
    size_t lenBytes() const { return isText_ ? 1 : 2; }

    // Blanks the length of the chunk in slot (img NULL), or in the image.
    int blankLength(uint32_t slot, char *img) {
        const char blank[2] = {isText_ ? ' ' : '\0', '\0'};
        if (img) {
            std::memcpy(img + lenAt(), blank, lenBytes());
            return 0;
        }
        return putBytes(slot, blank);
    }
    int putBytes(uint32_t slot, const char *bytes) {
        if (char *p = clogSlotInView(h_, slot)) {
            if (lenBytes() == 1) p[lenAt()] = bytes[0];
            else std::memcpy(p + lenAt(), bytes, 2); // one 16-bit store
            return 0;
        }
        Delegator &d = h_->delegator;
        const int rc = d.seek(&d, clogAbsLineToPos(h_, slot) + static_cast<uint32_t>(lenAt()));
        return rc != 0 ? rc : d.write(&d, bytes, static_cast<uint32_t>(lenBytes()));
    }
    int barrier(uint32_t from, uint32_t to) {
        Delegator &d = h_->delegator;
        const int rc = d.flush(&d);
        return rc != 0 ? rc : clogDataBarrier(h_, from, to);
    }

    ClogObject *const h_;
    const uint32_t L_;
    const bool isText_;
    std::vector<uint32_t> slots_, marks_;
    std::vector<char> images_, lengths_;
};

// Stores the lines of calls, each in the slots after the previous one, from
// the place given to start().
class SlotWriter {
public:
    // scratch, spare: room for a slot image each.
    SlotWriter(ClogObject *h, char *scratch, char *spare)
        : h_(h), scratch_(scratch), spare_(spare), view_(h->slotView), L_(h->lineLength), N_(h->numLines),
          isText_(h->isTextFormat != 0), F_(static_cast<size_t>(clogFinalCapacity(h))), K_(F_ - 2) {}

    bool started() const { return started_; }
    // Chunks and marks go to store instead of the slots (the durable store).
    void gatherInto(DurableStore *store) { durable_ = store; }
    void start(uint32_t seq, uint32_t slot) {
        seq_ = seq;
        slot_ = slot;
        started_ = true;
    }

    // Stores the lines of one call (scan: what allLinesFit learnt of buf),
    // each non-empty one numbered and split into chunks, from where the
    // previous call ended; 0 or the method's status at the first chunk that
    // failed. The handle learns where the newest chunk is at the end.
    //
    // The loop works on copies of the writer's state and geometry: a slot
    // image may alias the writer and the handle for all the compiler knows,
    // and would make it read them again after every store.
    int storeCall(const char *buf, const LineScan &scan) {
        const uint32_t L = L_, N = N_;
        const size_t F = F_, K = K_;
        const bool isText = isText_;
        char *const view = view_;
        char *image = scratch_, *spare = spare_;
        // In place, a chunk's image is stored in its slot only once the next
        // one has been built in the other buffer: read back at once, an
        // image just written waits for its stores to reach the cache, and
        // copying it then is a stall at every chunk. The slot waiting
        // (pending) is the one before the chunk being built; in logs of at
        // least 3 slots the old headers a chunk looks at before it is
        // written (its own slot's and the next one's) are never that slot.
        DurableStore *const durable = durable_;
        const bool overlap = view && spare && N >= 3 && !durable;
        char *pending = nullptr;
        uint32_t seq = seq_, slot = slot_, last = last_;
        bool wrote = wrote_;
        TextHeaders headers = headers_;
        int rc = 0;
        LineCursor lines(buf, scan);
        const char *text;
        size_t n;
        while (rc == 0 && lines.next(&text, &n)) {
            for (size_t remaining = n; remaining > 0;) {
                const size_t take = remaining <= F ? remaining : K;
                // One chunk into the slot after the newest, built aside and
                // stored in place in the steps of slotstore.h: built in
                // place, or copied plainly, a header would stand over the
                // old text (or the old header over the new text), and a
                // writer killed then would leave a chunk that names one line
                // and holds another's text. Once it is stored, the chunk is
                // the newest.
                char *const at = view ? view + size_t{slot} * L : nullptr;
                if (mayHoldContinued(at, L, F) && (rc = markSurvivor(slot, seq, at != nullptr)) != 0) break;
                buildSlot(image, L, isText, headers, seq, remaining, text, take);
                if (durable) {
                    if ((rc = durable->add(slot, image)) != 0) break;
                } else if (overlap) {
                    if (pending) clogslot::storeSlot(pending, spare, L, isText);
                    pending = at;
                    std::swap(image, spare);
                } else if (at) {
                    clogslot::storeSlot(at, image, L, isText);
                } else if ((rc = clogWriteSlotThrough(h_, slot, image)) != 0) {
                    break;
                }
                last = slot;
                wrote = true;
                slot = slot + 1 == N ? 0 : slot + 1;
                text += take;
                remaining -= take;
            }
            if (rc == 0 && n > 0) ++seq;
        }
        if (pending) clogslot::storeSlot(pending, spare, L, isText);
        seq_ = seq;
        slot_ = slot;
        last_ = last;
        wrote_ = wrote;
        headers_ = headers;
        if (wrote) clogNoteAppended(h_, last);
        return rc;
    }

private:
    // Whether the slot about to be written may hold a continued chunk, the
    // only kind whose overwriting leaves a tail to mark: slots this small
    // hold none, and every continued chunk ends with the marker, as two
    // loads tell where the slot is at hand (at: its bytes in place, else
    // NULL).
    static bool mayHoldContinued(const char *at, uint32_t L, size_t F) {
        if (F < 3) return false;
        return !at || (at[L - 3] == kMarker[0] && at[L - 2] == kMarker[1]);
    }

    // Before `slot` is overwritten by line seq: when it holds a continued
    // chunk of another line whose next chunk follows in the slot after it,
    // that next chunk is about to become the line's first surviving one,
    // and is marked so that readers do not take the tail for a whole line.
    // Marked first, so that a writer killed in between leaves the mark on a
    // line still whole, where no reader looks (a line's mark is read on its
    // first chunk). When the marked chunk is overwritten in turn, the one
    // after it is marked.
    int markSurvivor(uint32_t slot, uint32_t seq, bool inPlace) {
        ClogRecHeader old, next;
        int rc = oldHeader(slot, inPlace, &old);
        if (rc != CLOG_OK) return rc < 0 ? rc : 0; // a blank slot: nothing to mark
        if (old.seq == seq || old.len <= F_ + 1) return 0;
        const uint32_t after = slot + 1 == N_ ? 0 : slot + 1;
        rc = oldHeader(after, inPlace, &next);
        if (rc != CLOG_OK) return rc < 0 ? rc : 0;
        if (next.seq != old.seq || size_t{next.len} + K_ != old.len) return 0;
        if (durable_) {
            durable_->mark(after);
            return 0;
        }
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
    char *const scratch_; // L bytes
    char *const spare_;   // L bytes, or NULL
    // Slot 0 where the slots are reached in place, else NULL; it stays put
    // while the file lock is held, as the writer does.
    char *const view_;
    const uint32_t L_, N_;
    const bool isText_;
    const size_t F_, K_;
    uint32_t seq_ = 0, slot_ = 0;
    uint32_t last_ = 0;   // the slot last written
    bool wrote_ = false;  // a chunk was written
    bool started_ = false;
    DurableStore *durable_ = nullptr;
    TextHeaders headers_;
};

// Dates what an append stored: the file's times set to now, through the
// descriptor, so that a path renamed or replaced since is not touched
// (dating.cc). Made once the file lock is released (other processes wait
// for nothing while it is made), still under the process lock, which keeps
// the descriptor open. Its outcome is not the append's: no reader looks at
// the times.
void dateAppend(ClogObject *h) { clogDateAppend(h); }

void fail(ClogCall *c, int status) {
    c->status = status;
    c->error = errno;
}

} // namespace

// The append proper, under both locks. Each call's lines are checked first,
// so that a refused call stores nothing; the newest is looked up once, at the
// first call that stores, and every call goes on where the one before it
// ended. After a storage failure nothing more is attempted; the flush is made
// once a round, for every call that stored its lines.
bool clogAppendLocked(ClogObject *h, ClogCall *first, const ClogCallSource *src, ClogOwedBarrier *owed) {
    LineScan scan;
    const ClogSlotBuffer slotBuffer(h->lineLength), spareBuffer(h->slotView ? h->lineLength : 0);
    SlotWriter writer(h, slotBuffer.get(), spareBuffer.get());
    // Under CLOG_SYNC_EACH one round is stored, in the durable steps, and
    // its calls are told only after its last barrier: the caller takes that
    // one once the file lock is released (owed), or here without a caller
    // that can.
    const bool durable = h->syncPolicy == CLOG_SYNC_EACH;
    DurableStore store(h);
    if (durable) writer.gatherInto(&store);
    // The slot after the newest, found once, when the first call stores.
    auto ready = [&]() -> int {
        if (writer.started()) return CLOG_OK;
        if (!slotBuffer.get()) return CLOG_ERR_NOMEM;
        uint32_t seq, slot;
        if (const int rc = nextPlace(h, &seq, &slot); rc != CLOG_OK) return rc;
        writer.start(seq, slot);
        return CLOG_OK;
    };
    bool flushed = false;
    // Stored in place where no flush is owed: a call's lines are in the file
    // once its stores are made, and the call's status is final then.
    const bool finalAtStore = h->slotView && h->delegator.viewStoresFinal && !durable && src && src->stored;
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
                if (rc == CLOG_OK) rc = writer.storeCall(c->buf, scan);
                if (rc != CLOG_OK) {
                    fail(c, rc);
                    failed = c;
                } else {
                    c->status = CLOG_OK;
                    c->end = h->delegator.queued;
                    anyStored = true;
                    if (finalAtStore) src->stored(src->ctx, c);
                }
            }
            if (!c->next && src && src->more) src->more(src->ctx, c);
        }
        if (anyStored) {
            Delegator &d = h->delegator;
            int rc = durable ? store.commit(owed != nullptr) : CLOG_OK;
            if (rc == CLOG_OK) rc = d.flush(&d);
            if (rc != CLOG_OK) {
                // Where the method counts what reached the file, the calls
                // whose bytes did keep their 0 (below).
                const bool counted = h->delegator.queued > 0 && !durable;
                for (ClogCall *c = round; c; c = c->next) {
                    if (c->status != CLOG_OK || (counted && c->end <= h->delegator.stored)) continue;
                    fail(c, rc);
                    failed = c;
                }
            } else {
                flushed = true;
            }
        }
        // Bytes the method held back and lost when it sent them out (the
        // stream's run, also out before the flush, at the wrap): the calls
        // they belonged to were not stored, and answer so; the calls whose
        // bytes are in the file keep their 0.
        if (failed && !durable) {
            const int e = failed->error, st = failed->status;
            for (ClogCall *c = round; c; c = c->next) {
                if (c->status == CLOG_OK && c->end > h->delegator.stored) {
                    c->status = st;
                    c->error = e;
                }
            }
        }
        if (durable && owed && flushed) {
            owed->from = store.barrierFrom;
            owed->to = store.barrierTo;
            owed->calls = round;
        }
        round = !failed && !durable && src && src->nextRound ? src->nextRound(src->ctx, round) : nullptr;
    }
    return flushed;
}

int clogAppendUnderLocks(ClogObject *h, ClogCall *first, const ClogCallSource *src) {
    ClogOwedBarrier owed;
    int syncFd = -1;
    {
        // A closed handle is read-only too; its descriptor is not locked.
        ClogGuard g(h, ClogNeeds::WritableLog);
        if (!g) return first->status = g.status();
        if (g.lockFile(F_WRLCK) != CLOG_OK) {
            fail(first, g.status());
            return g.status();
        }
        const bool flushed = clogAppendLocked(h, first, src, &owed);
        g.releaseFile();
        // The durable round's last barrier is taken on a descriptor of its
        // own, so that it needs neither lock: another thread may close the
        // handle meanwhile.
        if (owed.calls && owed.from < owed.to && (syncFd = fcntl(h->fd, F_DUPFD_CLOEXEC, 0)) < 0) {
            for (ClogCall *c = owed.calls; c; c = c->next)
                if (c->status == CLOG_OK) fail(c, -1);
        }
        if (flushed) dateAppend(h);
    }
    // Outside both locks: other processes' readers and writers, and this
    // process's other handles, need not wait for the disk. A failed barrier
    // fails every call of the round, whose lines may still be read.
    if (syncFd >= 0) {
        if (clogBarrier(syncFd, ClogBarrierKind::Data) != 0) {
            for (ClogCall *c = owed.calls; c; c = c->next)
                if (c->status == CLOG_OK) fail(c, -1);
        }
        ::close(syncFd);
    }
    return CLOG_OK;
}

int clogWriteAlone(ClogObject *h, const char *buf) {
    ClogCall call;
    call.buf = buf;
    clogAppendUnderLocks(h, &call, nullptr);
    if (call.status < 0) errno = call.error;
    return call.status;
}
