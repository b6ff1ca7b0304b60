// Stored lines copied out in one piece under one read lock, for iteration:
// no JavaScript runs while the library holds its locks.
#ifndef CLOG_NODE_BATCH_H
#define CLOG_NODE_BATCH_H

#include <clog.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace clognode {

// The lines as clog_read_batch lays them out: for each, three uint32_t in
// the machine's byte order (number, CLOG_LINE_ flags, text length), the
// text, and padding to a multiple of 4.
struct Batch {
    std::vector<char> bytes;
    uint32_t count = 0;
    uint32_t next = 0; // the number to go on from
};

// The lines from `from` on, at most maxLines of them and, past the first,
// no more than maxBytes in all. The statuses of clog_read_batch.
int readBatch(ClogObject *h, uint32_t from, uint32_t maxLines, size_t maxBytes, Batch *out);

} // namespace clognode

#endif
