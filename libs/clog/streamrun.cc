// A run of slots written so that a kill leaves whole slots before it.
//
// A process killed in a write leaves the write cut at a page boundary (the
// kernel stops between pages), which may lie inside a slot: one write for the
// whole run could leave a new record header over the old line's last bytes.
// So the run goes out in writes that each end with a slot a page boundary
// crosses, k bytes after the slot's start; that slot's record header is blank
// in that write and is written after it in steps that each stay inside one
// page, in an order where every state a kill can leave decodes as a blank
// slot or as the slot's own number with length 0 (read as cut, no text),
// never as a line. Text form: "[", number (8 digits at 1), space, length (4
// digits at 10), space, "]"; a field that starts with a space reads as 0.
// Binary form: number (4 bytes), length (2 bytes), 2 more; all zero is
// blank. A kill so leaves the slots before it whole, that slot blank or
// without text, and the rest as they were, as a writer killed between two
// slots does.
#include "streamrun.h"

#include <cstring>

namespace {

constexpr char kTextBlank[] = "[              ]";
constexpr char kBinBlank[8] = {};

struct Geometry {
    bool text;
    uint32_t header;  // record header bytes
    uint32_t lenAt;   // where the length field starts
    uint32_t lenSize; // and its bytes
    const char *blank;
};

struct Out {
    const ClogRunSink &sink;
    int put(const char *buf, uint32_t len, uint32_t off) const { return sink.put(sink.ctx, buf, len, off); }
};

// Whether the old header's length field is emptied before the slot's write:
// where it lies past the boundary, a write cut there would leave the blank
// header's first bytes over the old length, which the text form reads as
// line 0 and the binary form as some number's line.
bool oldLengthFirst(const Geometry &g, uint32_t k) {
    return g.text ? k >= 2 && k <= g.lenAt : k >= 1 && k <= g.lenAt + 1;
}

// Empties it, past the boundary only: spaces (text), zeros (binary).
int emptyOldLength(const Out &out, const Geometry &g, uint32_t at, uint32_t k) {
    const char none[4] = {g.blank[1], g.blank[1], g.blank[1], g.blank[1]};
    const uint32_t from = k > g.lenAt ? k : g.lenAt;
    return out.put(none, g.lenAt + g.lenSize - from, at + from);
}

// After the slot's write, with its header blank: the real header.
int writeHeaderLast(const Out &out, const Geometry &g, const char *real, uint32_t at, uint32_t k) {
    const uint32_t H = g.header;
    if (k >= H) return out.put(real, H, at);
    // What lies past the boundary first, where the bytes before it keep
    // the header blank: after "[" alone (text), after the length (both
    // forms), or after the length's first digit (text, whose number and
    // length both begin before the boundary).
    if ((g.text && (k == 1 || k > g.lenAt)) || k >= g.lenAt + g.lenSize) {
        if (out.put(real + k, H - k, at + k) != 0) return -1;
        return k == 1 && g.text ? 0 : out.put(real, k, at);
    }
    // Else the header first without its length (read as the slot's number
    // without text), then the length. Text: past the boundary, then before;
    // binary, whose number has no separator that reads as blank: before,
    // then past (a number cut at the boundary shows for an instant, with
    // length 0).
    char mid[16];
    std::memcpy(mid, real, H);
    std::memcpy(mid + g.lenAt, g.blank + g.lenAt, g.lenSize);
    if (g.text) {
        if (out.put(mid + k, H - k, at + k) != 0 || out.put(mid, k, at) != 0) return -1;
    } else if (out.put(mid, k, at) != 0 || out.put(mid + k, H - k, at + k) != 0) {
        return -1;
    }
    return out.put(real + g.lenAt, g.lenSize, at + g.lenAt);
}

} // namespace

int clogWriteRunInSlots(int form, char *run, uint32_t at, uint32_t len, const uint32_t *starts, uint32_t n,
                        const ClogRunSink &sink) {
    const Out out{sink};
    if (len == 0) return 0;
    uint32_t done = 0;
    if (form >= 0) {
        const Geometry g = form ? Geometry{true, 16, 10, 4, kTextBlank} : Geometry{false, 8, 4, 2, kBinBlank};
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t piece = starts[i], end = i + 1 < n ? starts[i + 1] : len;
            const uint64_t pieceAt = uint64_t{at} + piece;
            const uint64_t boundary = (pieceAt / kClogCutEvery + 1) * kClogCutEvery;
            if (end - piece <= g.header || boundary >= uint64_t{at} + end) continue;
            const uint32_t k = static_cast<uint32_t>(boundary - pieceAt);
            const uint32_t slotAt = static_cast<uint32_t>(pieceAt);
            if (oldLengthFirst(g, k)) {
                // The slots before go out first: a write cut before the slot
                // must find its old line as it was.
                if (done < piece && out.put(run + done, piece - done, at + done) != 0) return -1;
                done = piece;
                if (emptyOldLength(out, g, slotAt, k) != 0) return -1;
            }
            char real[16];
            std::memcpy(real, run + piece, g.header);
            std::memcpy(run + piece, g.blank, g.header);
            const int rc = out.put(run + done, end - done, at + done);
            std::memcpy(run + piece, real, g.header);
            if (rc != 0 || writeHeaderLast(out, g, real, slotAt, k) != 0) return -1;
            done = end;
        }
    }
    return done < len ? out.put(run + done, len - done, at + done) : 0;
}
