// Slot access: the one layer between the operations and the storage method.
//
// Where the method holds the file in memory (the mapping), slots are read and
// built in place, which costs no call per slot; otherwise every slot is sought
// and transferred through the method. The choice is made at the outermost
// file lock, after the method's begin hook found the file still covering
// every slot, and it holds until the outermost release.
#include "clog_internal.h"

using namespace clogfmt;

namespace {

int readThrough(ClogObject *h, uint32_t slot, char *into, uint32_t len) {
    Delegator &d = h->delegator;
    const int rc = d.seek(&d, clogAbsLineToPos(h, slot));
    return rc != 0 ? rc : d.read(&d, into, len);
}

} // namespace

void clogChooseSlotAccess(ClogObject *h) {
    Delegator &d = h->delegator;
    h->slotView = nullptr;
    if (!d.view || !clogHasLog(h)) return;
    h->slotView = d.view(&d, clogAbsLineToPos(h, 0), h->numLines * uint32_t{h->lineLength});
}

int clogGetRecHeader(ClogObject *h, uint32_t slot, ClogRecHeader *out) {
    char image[kTextRecHeader];
    const char *bytes = clogSlotInView(h, slot);
    if (!bytes) {
        const int rc = readThrough(h, slot, image, clogRecHeaderSize(h));
        if (rc != 0) return rc;
        bytes = image;
    }
    *out = clogDecodeRecHeader(bytes, h->isTextFormat);
    if (out->seq == 0 && out->len == 0) return CLOG_NOLINES;
    return CLOG_OK;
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
