// clog_read_raw: byte ranges of a log's file under the read lock, whatever
// the file holds.
#include "testutil.h"

#include <fcntl.h>
#include <string>
#include <unistd.h>

using namespace clogtest;

namespace {

struct Inside {
    int fd;
    int status;
};

int readingCallback(void *ctx, uint32_t, const char *, size_t, int) {
    auto *in = static_cast<Inside *>(ctx);
    char buf[4];
    clog_raw_range r = {0, sizeof buf, buf, 0};
    in->status = clog_read_raw(in->fd, &r, 1, 50);
    return 1;
}

} // namespace

TEST(RawRead, RangesHolesAndRefusals) {
    TempDir dir;
    const std::string path = dir.file("raw.log");
    // Bytes no log would hold, then a hole a sparse file leaves.
    writeFile(path, "not a log at all: its bytes as they are");
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    ASSERT_EQ(pwrite(fd, "tail", 4, (1 << 20) - 4), 4);

    char a[9] = {}, b[16], c[4];
    std::memset(b, 'x', sizeof b);
    clog_raw_range ranges[] = {{4, 8, a, 7}, {300000, sizeof b, b, 0}, {(1 << 20) - 4, 4, c, 0}};
    ASSERT_EQ(clog_read_raw(fd, ranges, 3, 0), CLOG_OK);
    EXPECT_EQ(std::string(a), "a log at");
    EXPECT_EQ(ranges[0].hole, 0);
    EXPECT_EQ(ranges[1].hole, 1);
    EXPECT_EQ(std::string(b, sizeof b), std::string(sizeof b, '\0'));
    EXPECT_EQ(std::string(c, 4), "tail");

    // Past the end: the ranges before it are read.
    char d[8];
    clog_raw_range past[] = {{0, 3, d, 0}, {(1 << 20) - 2, 4, c, 0}};
    errno = 0;
    EXPECT_EQ(clog_read_raw(fd, past, 2, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(std::string(d, 3), "not");

    clog_raw_range noBuf = {0, 4, nullptr, 0};
    EXPECT_EQ(clog_read_raw(fd, &noBuf, 1, 0), CLOG_ERR_NULL);
    EXPECT_EQ(clog_read_raw(fd, nullptr, 1, 0), CLOG_ERR_NULL);
    EXPECT_EQ(clog_read_raw(fd, nullptr, 0, 0), CLOG_OK);

    // A writer holding the lock: refused once the budget is spent; a reader
    // holding it does not stand in the way.
    {
        LockHolder writer(path, F_WRLCK);
        ASSERT_TRUE(writer.held());
        EXPECT_EQ(clog_read_raw(fd, ranges, 1, 50), CLOG_ERR_LOCK);
    }
    {
        LockHolder reader(path, F_RDLCK);
        ASSERT_TRUE(reader.held());
        EXPECT_EQ(clog_read_raw(fd, ranges, 1, 50), CLOG_OK);
    }
    // The lock is released: another process writes at once.
    EXPECT_EQ(lockSeenByOther(path), F_UNLCK);
    close(fd);
}

TEST(RawRead, RefusedFromInsideTheLibrary) {
    TempDir dir;
    const std::string path = dir.file("app.log");
    ClogObject *h = clog_create();
    ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 8, 40), CLOG_OK);
    ASSERT_EQ(clog_write_rec(h, "one"), CLOG_OK);
    Inside in = {clog_get_fd(h), -7};
    ASSERT_EQ(clog_read_range(h, 0, 1, readingCallback, &in), CLOG_OK);
    // Releasing a lock of its own there would release the handle's.
    EXPECT_EQ(in.status, CLOG_ERR_LOCK);
    clog_destroy(h);
}
