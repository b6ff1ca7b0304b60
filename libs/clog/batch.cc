// Reading a batch of lines into one buffer: clog_read_range with a callback
// of the library's own that copies each line after a 12-byte head, so that a
// binding never runs its own code under the library's locks.
#include "clog.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kHead = 3 * sizeof(uint32_t);
constexpr size_t kFirstCapacity = 4096;

size_t padded(size_t n) { return (n + 3) & ~size_t{3}; }

// The buffer being filled. It owns `data` until it is handed to the caller.
struct Batch {
    uint32_t maxLines;
    size_t maxBytes;
    char *data = nullptr;
    size_t len = 0, capacity = 0;
    uint32_t count = 0, lastSeq = 0;
    bool outOfMemory = false;

    ~Batch() { std::free(data); }

    // Room for `need` bytes more; false when memory is short.
    bool reserve(size_t need) {
        if (capacity - len >= need) return true;
        size_t grown = capacity ? capacity : kFirstCapacity;
        while (grown - len < need) {
            if (grown > SIZE_MAX / 2) return false;
            grown *= 2;
        }
        char *p = static_cast<char *>(std::realloc(data, grown));
        if (!p) return false;
        data = p;
        capacity = grown;
        return true;
    }

    // 0 to go on, 1 to stop before this line (or after it, the last one).
    int add(uint32_t seq, const char *text, size_t textLen, int flags) {
        const size_t size = kHead + padded(textLen);
        if (count == maxLines) return 1;
        if (count > 0 && (len >= maxBytes || size > maxBytes - len)) return 1;
        if (!reserve(size)) {
            outOfMemory = true;
            return 1;
        }
        const uint32_t head[3] = {seq, static_cast<uint32_t>(flags), static_cast<uint32_t>(textLen)};
        char *at = data + len;
        std::memcpy(at, head, kHead);
        std::memcpy(at + kHead, text, textLen);
        std::memset(at + kHead + textLen, 0, size - kHead - textLen);
        len += size;
        lastSeq = seq;
        return ++count == maxLines ? 1 : 0;
    }
};

extern "C" int addLine(void *ctx, uint32_t seq, const char *text, size_t len, int flags) {
    return static_cast<Batch *>(ctx)->add(seq, text, len, flags);
}

} // namespace

extern "C" {

int clog_read_batch(ClogObject *h, uint32_t from, uint32_t maxLines, size_t maxBytes, char **out, size_t *len,
                    uint32_t *count, uint32_t *next) {
    Batch batch{maxLines, maxBytes};
    // Every number from `from` on: lines, not numbers, are counted here, and
    // a `from` before the oldest line reads from the oldest.
    const int rc = clog_read_range(h, from, UINT32_MAX, addLine, &batch);
    if (rc != CLOG_OK) return rc;
    if (batch.outOfMemory) return CLOG_ERR_NOMEM;
    *out = batch.count > 0 ? batch.data : nullptr;
    batch.data = nullptr;
    *len = batch.len;
    *count = batch.count;
    *next = batch.count > 0 ? batch.lastSeq + 1 : from;
    return CLOG_OK;
}

} // extern "C"
