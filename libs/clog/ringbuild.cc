// The builder of a new log (ringbuild.h): the appender's placing,
// overwriting and marking, done on a file no other process has yet.
#include "ringbuild.h"

#include "robust.h"
#include "slotimage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace clogfmt {

namespace {
// Bytes of one write: past about 1 MB a write into a new file costs the page
// cache more than the calls it saves.
constexpr size_t kRunBytes = 1 << 20;
// Written bytes handed to the disk as they come, a range this long at a
// time: the sync before the new log takes its name then has little left.
constexpr off_t kWritebackBytes = off_t{8} << 20;

// Allocates the file's blocks up front where the file system can, so that
// the writes only fill them; elsewhere the size alone is set.
bool sizeFile(int fd, off_t size) {
#ifdef __linux__
    if (clogsys::retry([&] { return fallocate(fd, 0, 0, size); }) != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
        return false;
#endif
    return ftruncate(fd, size) == 0;
}
} // namespace

RingBuilder::RingBuilder(int fd, uint32_t N, uint32_t L) : fd_(fd), N_(N), L_(L) {}

bool RingBuilder::writeHeader(uint32_t createTime) {
    char header[kTextSlotsAt];
    buildTextHeader(header, fileSize(), static_cast<uint16_t>(L_), createTime);
    header[kTextHeader] = '\n';
    return sizeFile(fd_, fileSize()) && writeAt(header, sizeof header, 0);
}

bool RingBuilder::append(uint32_t seq, const char *text, size_t n, bool headless, bool *tooLong) {
    const uint64_t k = slotsForLine(n, L_, true);
    *tooLong = k == 0 || k >= N_ || n > kMaxLine;
    if (*tooLong) return false;
    if (!makeRoom(static_cast<uint32_t>(k))) return false;
    placed_.push_back({next_, static_cast<uint32_t>(k)});
    used_ += static_cast<uint32_t>(k);
    const size_t bytes = size_t{k} * L_;
    if (next_ + k <= N_) {
        // Built in place, after the slots before it.
        if (!reserve(bytes)) return false;
        buildLineSlots(run_.get() + runLen_, L_, true, seq, text, n, headless);
        runLen_ += bytes;
        return advance(static_cast<uint32_t>(k));
    }
    // Slot N - 1 is followed by slot 0: a run never wraps.
    std::string image(bytes, '\0');
    buildLineSlots(&image[0], L_, true, seq, text, n, headless);
    for (size_t done = 0; done < bytes;) {
        const size_t part = std::min(size_t{N_ - next_} * L_, bytes - done);
        if (!reserve(part)) return false;
        std::memcpy(run_.get() + runLen_, image.data() + done, part);
        runLen_ += part;
        done += part;
        if (!advance(static_cast<uint32_t>(part / L_))) return false;
    }
    return true;
}

bool RingBuilder::appendSlots(const char *slots, const uint32_t *seqs, uint32_t count) {
    if (count == 0) return true;
    for (uint32_t k = 0; k < count; ++k) {
        const bool sameLine = k > 0 ? seqs[k] == seqs[k - 1] : !placed_.empty() && lastRaw_ == seqs[0];
        if (!sameLine) placed_.push_back({(next_ + k) % N_, 0});
        ++placed_.back().slots;
    }
    lastRaw_ = seqs[count - 1];
    used_ += count;
    // Written from where they are, after what is pending.
    if (!flush() || !writeAt(slots, size_t{count} * L_, slotOffset(next_))) return false;
    runAt_ = (next_ + count) % N_;
    return advance(count);
}

bool RingBuilder::blankTheRest() {
    if (wrapped_ || used_ == N_) return flush();
    for (uint32_t k = next_; k < N_; ++k) {
        if (!reserve(L_)) return false;
        buildBlankSlot(run_.get() + runLen_, L_, true);
        runLen_ += L_;
    }
    if (!writeRun()) return false;
    runAt_ = next_;
    return true;
}

bool RingBuilder::flush() {
    const bool ok = writeRun();
    runAt_ = next_;
    return ok;
}

// Frees k slots after the newest line by overwriting the oldest ones.
bool RingBuilder::makeRoom(uint32_t k) {
    if (N_ - used_ >= k) return true;
    uint32_t need = k - (N_ - used_);
    while (need > 0) {
        Placed &oldest = placed_.front();
        if (oldest.slots <= need) {
            need -= oldest.slots;
            used_ -= oldest.slots;
            placed_.pop_front();
            continue;
        }
        oldest.first = (oldest.first + need) % N_;
        oldest.slots -= need;
        used_ -= need;
        need = 0;
        if (!flush() || !mark(oldest.first)) return false;
    }
    return true;
}

bool RingBuilder::writeRun() {
    const bool ok = writeAt(run_.get(), runLen_, slotOffset(runAt_));
    runAt_ += static_cast<uint32_t>(runLen_ / L_);
    runLen_ = 0;
    return ok;
}

// Room for n more bytes in the run, written out first when full.
bool RingBuilder::reserve(size_t n) {
    if (runLen_ + n > cap_ && runLen_ > 0 && !writeRun()) return false;
    if (n > cap_) {
        cap_ = std::max(n, kRunBytes);
        run_.reset(new char[cap_]);
    }
    return true;
}

// Past k slots just put in the run; a run ends at the last slot.
bool RingBuilder::advance(uint32_t k) {
    next_ = (next_ + k) % N_;
    if (next_ != 0) return true;
    wrapped_ = true;
    return flush();
}

bool RingBuilder::mark(uint32_t slot) {
    char header[kTextRecHeader];
    if (!clogsys::preadAll(fd_, header, sizeof header, slotOffset(slot))) return false;
    setHeadlessMark(header, true);
    return writeAt(header, sizeof header, slotOffset(slot));
}

bool RingBuilder::writeAt(const char *p, size_t n, off_t at) {
    for (size_t done = 0; done < n;) {
        const size_t part = std::min(n - done, kRunBytes);
        const off_t where = at + static_cast<off_t>(done);
        if (!clogsys::pwriteAll(fd_, p + done, part, where) || !readsBack(p + done, part, where)) return false;
        done += part;
        startWriteback(where, part);
    }
    return true;
}

// Read back while the bytes are still in the processor's caches: far
// cheaper than reading the whole new log again once it is built.
bool RingBuilder::readsBack(const char *p, size_t n, off_t at) {
    if (!check_) check_.reset(new char[kRunBytes]);
    if (!clogsys::preadAll(fd_, check_.get(), n, at)) return false;
    if (std::memcmp(check_.get(), p, n) == 0) return true;
    errno = EIO;
    return false;
}

// Consecutive writes are gathered into one range; another range, or one
// long enough, is started on its way to the disk without waiting for it.
void RingBuilder::startWriteback(off_t at, size_t n) {
#ifdef __linux__
    if (dirtyLen_ > 0 && at != dirtyAt_ + dirtyLen_) {
        sync_file_range(fd_, dirtyAt_, dirtyLen_, SYNC_FILE_RANGE_WRITE);
        dirtyLen_ = 0;
    }
    if (dirtyLen_ == 0) dirtyAt_ = at;
    dirtyLen_ += static_cast<off_t>(n);
    if (dirtyLen_ >= kWritebackBytes) {
        // Only a head start: a failure shows in the sync that follows.
        sync_file_range(fd_, dirtyAt_, dirtyLen_, SYNC_FILE_RANGE_WRITE);
        dirtyAt_ += dirtyLen_;
        dirtyLen_ = 0;
    }
#else
    (void)at;
    (void)n;
#endif
}

} // namespace clogfmt
