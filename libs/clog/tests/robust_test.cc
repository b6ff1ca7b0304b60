// The robust system calls: a signal caught during a call does not fail it,
// whole transfers end only when complete or at the end of the file, and
// descriptors are opened close-on-exec.
#include "robust.h"
#include "testfiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>

using namespace clogtest;

namespace {

std::atomic<int> gCaught{0};
void onSignal(int) { gCaught.fetch_add(1); }

// SIGUSR1 caught without SA_RESTART while it lives, so that a blocked call
// it interrupts fails with EINTR.
class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction sa = {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &old_);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &old_, nullptr); }

private:
    struct sigaction old_;
};

} // namespace

// A reader blocked on a pipe is interrupted three times before the bytes
// come, in two writes: it returns them all.
TEST(Robust, InterruptedReadGoesOnToTheWholeCount) {
    InterruptingSignal sig;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    gCaught = 0;
    const pthread_t reader = pthread_self();
    std::thread writer([&] {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            pthread_kill(reader, SIGUSR1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(clogsys::writeAll(p[1], "hello", 5));
        pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(clogsys::writeAll(p[1], " there", 6));
        close(p[1]);
    });
    char buf[32] = {};
    const ssize_t got = clogsys::readUpTo(p[0], buf, 11);
    writer.join();
    close(p[0]);
    EXPECT_EQ(got, 11);
    EXPECT_STREQ(buf, "hello there");
    EXPECT_GE(gCaught.load(), 3);
}

// Reads of a 10-byte file that reach its end or stop before it.
TEST(Robust, WholeReadsStopOnlyAtTheEnd) {
    TempDir dir;
    const std::string path = dir.file("f");
    writeFile(path, "0123456789");
    const int fd = clogsys::openFile(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    const struct {
        off_t at;
        size_t n;
        ssize_t upTo;
        bool all;
    } cases[] = {
        {0, 10, 10, true}, {3, 4, 4, true}, {5, 10, 5, false}, {10, 1, 0, false}, {0, 0, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("at " + std::to_string(c.at) + " n " + std::to_string(c.n));
        char buf[16] = {};
        EXPECT_EQ(clogsys::preadUpTo(fd, buf, c.n, c.at), c.upTo);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(c.upTo)), std::string("0123456789").substr(c.at, c.upTo));
        errno = 0;
        EXPECT_EQ(clogsys::preadAll(fd, buf, c.n, c.at), c.all);
        if (!c.all) {
            EXPECT_EQ(errno, EIO);
        }
    }
    clogsys::closeOnce(fd);
}

// Whole writes at an offset, and a failed one telling its errno and how far
// it got.
TEST(Robust, WholeWritesLandOrTellTheFailure) {
    TempDir dir;
    const std::string path = dir.file("f");
    const int fd = clogsys::openFile(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    size_t done = 99;
    ASSERT_TRUE(clogsys::pwriteAll(fd, "abcdef", 6, 4, &done));
    EXPECT_EQ(done, 6u);
    EXPECT_EQ(readFile(path), std::string(4, '\0') + "abcdef");
    close(fd);

    const int ro = clogsys::openFile(path.c_str(), O_RDONLY);
    ASSERT_GE(ro, 0);
    done = 99;
    EXPECT_FALSE(clogsys::pwriteAll(ro, "x", 1, 0, &done));
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(done, 0u);
    // close keeps the errno of the failure being reported.
    errno = ENOSPC;
    clogsys::closeOnce(ro);
    EXPECT_EQ(errno, ENOSPC);
}
