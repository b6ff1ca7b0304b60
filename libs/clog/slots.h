// Slot access: the one way lookups, reads, appends and creation reach the
// slots. Slot counters are reduced modulo N. How the bytes are reached is
// chosen once per operation, under the lock (clogChooseSlotAccess): in place
// in the storage method's view of the file, or by seeking and transferring
// through the method. Without the file lock the transfers are used.
#ifndef CLOG_SLOTS_H
#define CLOG_SLOTS_H

#include "handle.h"
#include "slotstore.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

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
// Inline where the slot is in the view: every walk reads a header at each
// step, and a range read's walk is most of its work.
int clogGetRecHeaderThrough(ClogObject *h, uint32_t slot, ClogRecHeader *out);
inline int clogGetRecHeader(ClogObject *h, uint32_t slot, ClogRecHeader *out) {
    const char *bytes = clogSlotInView(h, slot);
    if (!bytes) return clogGetRecHeaderThrough(h, slot, out);
    *out = clogfmt::decodeRecHeader(bytes, h->isTextFormat != 0);
    return out->seq == 0 && out->len == 0 ? CLOG_NOLINES : CLOG_OK;
}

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

// Stores L bytes of image as the slot; in place, in the steps of
// slotstore.h, so that a writer killed meanwhile never leaves a header
// standing over another chunk's text.
int clogWriteSlotThrough(ClogObject *h, uint32_t slot, const char *image);
inline int clogPutSlot(ClogObject *h, uint32_t slot, const char *image) {
    if (char *p = clogSlotInView(h, slot)) {
        clogslot::storeSlot(p, image, h->lineLength, h->isTextFormat != 0);
        return 0;
    }
    return clogWriteSlotThrough(h, slot, image);
}

// Marks the chunk in a slot as the first surviving chunk of a line whose
// first chunks were overwritten (format.h); touches those two bytes only.
int clogMarkHeadless(ClogObject *h, uint32_t slot);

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

#endif
