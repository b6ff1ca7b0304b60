#include "batch.h"

#include <cstring>

namespace clognode {

namespace {

constexpr size_t kHead = 3 * sizeof(uint32_t);

struct Collect {
    Batch *out;
    size_t maxBytes;
    uint32_t maxLines;
};

int take(void *ctx, uint32_t seq, const char *text, size_t len, int flags) {
    auto *c = static_cast<Collect *>(ctx);
    Batch &b = *c->out;
    size_t need = kHead + ((len + 3) & ~size_t{3});
    if (b.count > 0 && b.bytes.size() + need > c->maxBytes) {
        b.next = seq;
        return 1;
    }
    uint32_t head[3] = {seq, static_cast<uint32_t>(flags), static_cast<uint32_t>(len)};
    size_t at = b.bytes.size();
    b.bytes.resize(at + need, '\0');
    std::memcpy(&b.bytes[at], head, kHead);
    if (len) std::memcpy(&b.bytes[at + kHead], text, len);
    ++b.count;
    b.next = seq + 1;
    return b.count == c->maxLines ? 1 : 0;
}

} // namespace

int readBatch(ClogObject *h, uint32_t from, uint32_t maxLines, size_t maxBytes, Batch *out) {
    // Through clog_read_range, whose callback only copies: a line that does
    // not fit ends the batch and is read again by the next one.
    Batch b;
    b.next = from + maxLines;
    Collect c{&b, maxBytes, maxLines};
    int rc = maxLines ? clog_read_range(h, from, maxLines, take, &c) : CLOG_OK;
    if (rc == CLOG_OK) *out = std::move(b);
    return rc;
}

} // namespace clognode
