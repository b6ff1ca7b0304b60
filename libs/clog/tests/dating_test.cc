// Dating appends: every append sets the log's access and modification times
// to now and makes an inotify event before it returns, however many come
// within one tick of the file system's clock.
#include "testutil.h"

#include <ctime>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace clogtest;

namespace {

// An inotify watch on a file for what followers wait on.
class Watch {
public:
    explicit Watch(const std::string &path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) inotify_add_watch(fd_, path.c_str(), IN_MODIFY | IN_ATTRIB);
    }
    ~Watch() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Whether an event is waiting now, without waiting; drains them.
    bool eventWaiting() {
        struct pollfd p = {fd_, POLLIN, 0};
        const bool ready = poll(&p, 1, 0) == 1;
        char buf[4096];
        while (read(fd_, buf, sizeof buf) > 0) {
        }
        return ready;
    }

private:
    int fd_;
};

// The file system stamps times from the coarse clock, or from the fine one
// (after a look at the times): a time set is at least the coarse clock's
// second before it, and at most the fine clock's after it.
long long secondsOf(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<long long>(ts.tv_sec);
}
long long secondsNow() { return secondsOf(CLOCK_REALTIME); }
long long coarseSecondsNow() { return secondsOf(CLOCK_REALTIME_COARSE); }

} // namespace

// 200 appends back to back, most of them within one tick of the clock the
// file system stamps times with: each has made its event by the time it
// returns, through either method, so a follower waiting on inotify wakes for
// the last line too, with the log idle after it.
TEST(Dating, EveryAppendMakesAnEventBeforeItReturns) {
    for (int method : {2, 1}) {
        SCOPED_TRACE(method == 1 ? "stream" : "mapping");
        TempDir dir;
        const std::string path = dir.file("log");
        Handle h;
        ASSERT_EQ(clog_setAccessMode(h, method), CLOG_OK);
        ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 100, 40), CLOG_OK);
        Watch watch(path);
        ASSERT_TRUE(watch.ok());
        watch.eventWaiting();
        int missed = 0;
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(clog_write_rec(h, ("line " + std::to_string(i)).c_str()), CLOG_OK);
            missed += !watch.eventWaiting();
        }
        EXPECT_EQ(missed, 0);
        // A call that stores nothing still dates the log.
        ASSERT_EQ(clog_write_rec(h, ""), CLOG_OK);
        EXPECT_TRUE(watch.eventWaiting());
    }
}

// Times set far back by another program: the next append through a handle
// sets both to now, and the appends after it in the same tick keep them
// there; the header bytes stay as they were.
TEST(Dating, BothTimesAreSetToNow) {
    for (int method : {2, 1}) {
        SCOPED_TRACE(method == 1 ? "stream" : "mapping");
        TempDir dir;
        const std::string path = dir.file("log");
        {
            Handle h;
            ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 100, 40), CLOG_OK);
        }
        const std::string header = readFile(path).substr(0, 85);
        const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
        Handle h;
        ASSERT_EQ(clog_setAccessMode(h, method), CLOG_OK);
        ASSERT_EQ(clog_open_file(h, path.c_str(), 1), CLOG_OK);
        const long long before = coarseSecondsNow();
        for (int i = 0; i < 20; ++i) ASSERT_EQ(clog_write_rec(h, "a line"), CLOG_OK);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_GE(st.st_mtim.tv_sec, before);
        EXPECT_GE(st.st_atim.tv_sec, before);
        EXPECT_LE(st.st_mtim.tv_sec, secondsNow());
        EXPECT_EQ(readFile(path).substr(0, 85), header);
    }
}
