// Slot access: the one layer between the operations and the storage method.
//
// Where the method holds the file in memory (the mapping), slots are read and
// built in place, which costs no call per slot; otherwise every slot is sought
// and transferred through the method. The choice is made at the outermost
// file lock, after the method's begin hook found the file still covering
// every slot, and it holds until the outermost release.
#include "slots.h"

#include "layout.h"

#include <cstring>

using namespace clogfmt;

namespace {

int readThrough(ClogObject *h, uint32_t slot, char *into, uint32_t len) {
    Delegator &d = h->delegator;
    const int rc = d.seek(&d, clogAbsLineToPos(h, slot));
    return rc != 0 ? rc : d.read(&d, into, len);
}

} // namespace

void clogChooseSlotAccess(ClogObject *h, char *whole) {
    h->slotView = nullptr;
    if (!whole || !clogHasLog(h)) return;
    // The view covers the file's mapLength bytes; the slots must lie inside.
    const uint64_t at = clogAbsLineToPos(h, 0), len = uint64_t{h->numLines} * h->lineLength;
    if (at + len <= h->delegator.mapLength) h->slotView = whole + at;
}

int clogGetRecHeaderThrough(ClogObject *h, uint32_t slot, ClogRecHeader *out) {
    char image[kTextRecHeader];
    if (const int rc = readThrough(h, slot, image, clogRecHeaderSize(h)); rc != 0) return rc;
    *out = decodeRecHeader(image, h->isTextFormat != 0);
    if (out->seq == 0 && out->len == 0) return CLOG_NOLINES;
    return CLOG_OK;
}

const char *clogRecHeaderThrough(ClogObject *h, uint32_t slot, char *scratch, int *rc) {
    *rc = readThrough(h, slot, scratch, clogRecHeaderSize(h));
    return scratch;
}

const char *clogReadSlotThrough(ClogObject *h, uint32_t slot, char *scratch, int *rc) {
    *rc = readThrough(h, slot, scratch, h->lineLength);
    return scratch;
}

int clogWriteSlotThrough(ClogObject *h, uint32_t slot, const char *image) {
    Delegator &d = h->delegator;
    const int rc = d.seek(&d, clogAbsLineToPos(h, slot));
    return rc != 0 ? rc : d.write(&d, image, h->lineLength);
}

int clogMarkHeadless(ClogObject *h, uint32_t slot) {
    const bool isText = h->isTextFormat != 0;
    const size_t *at = isText ? kTextHeadlessAt : kBinHeadlessAt;
    if (char *p = clogSlotInView(h, slot)) {
        storeHeadlessMark(p, isText);
        return 0;
    }
    Delegator &d = h->delegator;
    const uint32_t pos = clogAbsLineToPos(h, slot);
    if (!isText) {
        const char mark[2] = {kHeadlessOpen, kHeadlessClose};
        const int rc = d.seek(&d, pos + static_cast<uint32_t>(at[0]));
        return rc != 0 ? rc : d.write(&d, mark, 2);
    }
    // The text form's two bytes lie at both ends of the record header: the
    // header is read and written back whole, its other bytes as they were.
    char hdr[kTextRecHeader];
    int rc = readThrough(h, slot, hdr, kTextRecHeader);
    if (rc != 0) return rc;
    setHeadlessMark(hdr, true);
    rc = d.seek(&d, pos);
    return rc != 0 ? rc : d.write(&d, hdr, kTextRecHeader);
}
