// A run of slots written so that a kill leaves whole slots before it, and
// the slot it lands in as the mapping's ordered store leaves a slot.
//
// A process killed in a write leaves the write cut at a page boundary (the
// kernel stops between pages), which may lie inside a slot: one write for the
// whole run could leave a new record header over the old line's last bytes.
// So the run goes out in writes that each end with a slot a page boundary
// crosses, k bytes after the slot's start, and that slot goes in by the steps
// of slotstore.h: the new number without a length, the text, the length last.
// A kill so leaves the slots before whole, that slot's old chunk, its new
// one, or a chunk without text (a line cut short, which the walks and the
// next append take as the newest), and the rest as they were: never a blank
// slot between the newest line and the oldest.
//
// Where the record header's number lies wholly before the boundary, the
// header without its length and the text go in the one write with the slots
// before (after the old length's first digit is blanked, text form, when the
// boundary lies before that digit): a cut at the boundary leaves the new
// number over a blank length, any later cut text under a header that names
// none; the length follows, its first digit last. Else the slot's stores go
// out one by one as slotstore.h orders them, each in one write inside a page,
// or through storeAcross where a store the order needs whole (a number) spans
// the boundary.
#include "streamrun.h"

#include "slotstore.h"

#include <cstring>

namespace {

struct Out {
    const ClogRunSink &sink;
    int put(const char *buf, uint32_t len, uint32_t off) const { return sink.put(sink.ctx, buf, len, off); }
    int across(const char *buf, uint32_t len, uint32_t off) const {
        return sink.storeAcross ? sink.storeAcross(sink.ctx, buf, len, off) : put(buf, len, off);
    }
};

// slotstore's stores for a slot at file offset slotAt whose first page
// boundary lies k bytes in: each a write; a store spanning the boundary by
// one store instruction.
class PagedStores {
public:
    PagedStores(const Out &out, uint32_t slotAt, uint32_t k) : out_(out), slotAt_(slotAt), k_(k) {}
    template <size_t n>
    void store(size_t at, const char *bytes) {
        if (at < k_ && at + n > k_) {
            if (rc_ == 0) rc_ = out_.across(bytes, n, slotAt_ + static_cast<uint32_t>(at));
        } else {
            copy(at, bytes, n);
        }
    }
    void copy(size_t at, const char *bytes, size_t n) {
        if (rc_ == 0) rc_ = out_.put(bytes, static_cast<uint32_t>(n), slotAt_ + static_cast<uint32_t>(at));
    }
    static void fence() {}
    int rc() const { return rc_; }

private:
    const Out &out_;
    uint32_t slotAt_, k_;
    int rc_ = 0;
};

} // namespace

int clogWriteRunInSlots(int form, char *run, uint32_t at, uint32_t len, const uint32_t *starts, uint32_t n,
                        const ClogRunSink &sink) {
    const Out out{sink};
    if (len == 0) return 0;
    uint32_t done = 0;
    if (form >= 0) {
        const bool text = form != 0;
        const uint32_t H = clogfmt::recHeaderSize(text);
        // The length field as the first step leaves it: spaces (text), zeros
        // (binary, with the two bytes after it).
        const uint32_t lenAt = text ? clogfmt::kTextLenAt : 4, lenSize = 4;
        const char noLength[4] = {text ? ' ' : '\0', text ? ' ' : '\0', text ? ' ' : '\0', text ? ' ' : '\0'};
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t piece = starts[i], end = i + 1 < n ? starts[i + 1] : len;
            const uint64_t pieceAt = uint64_t{at} + piece;
            const uint64_t boundary = (pieceAt / kClogCutEvery + 1) * kClogCutEvery;
            if (end - piece <= H || boundary >= uint64_t{at} + end) continue;
            const uint32_t k = static_cast<uint32_t>(boundary - pieceAt);
            const uint32_t slotAt = static_cast<uint32_t>(pieceAt);
            char *const slot = run + piece;
            // Whether the new number lies wholly before the boundary (binary
            // form: the whole header, as no byte of its length can be blanked
            // alone to read as 0).
            const bool numberBefore = text ? k > lenAt - 2 : k >= H;
            if (numberBefore) {
                // Text, the boundary before the length's first digit: that
                // digit of the old header first.
                if (text && k <= lenAt && out.put(noLength, 1, slotAt + lenAt) != 0) return -1;
                char real[4];
                std::memcpy(real, slot + lenAt, lenSize);
                std::memcpy(slot + lenAt, noLength, lenSize);
                const int rc = out.put(run + done, end - done, at + done);
                std::memcpy(slot + lenAt, real, lenSize);
                if (rc != 0) return -1;
                // The length: its last digits behind the blank first one when
                // the boundary lies between them, else in one write.
                if (k > lenAt && k < lenAt + lenSize) {
                    if (out.put(real + 1, lenSize - 1, slotAt + lenAt + 1) != 0 ||
                        out.put(real, 1, slotAt + lenAt) != 0)
                        return -1;
                } else if (out.put(real, lenSize, slotAt + lenAt) != 0) {
                    return -1;
                }
            } else {
                // The slots before go out first: the slot's first store must
                // find them whole.
                if (done < piece && out.put(run + done, piece - done, at + done) != 0) return -1;
                PagedStores stores(out, slotAt, k);
                clogslot::storeSlotImage<false>(stores, slot, end - piece, text);
                if (stores.rc() != 0) return -1;
            }
            done = end;
        }
    }
    return done < len ? out.put(run + done, len - done, at + done) : 0;
}
