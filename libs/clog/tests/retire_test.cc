// Retiring a replaced log: every handle still on the old file, in this
// process or another, with either storage method and in either form, answers
// CLOG_ERR_NOTCLOG at its next operation, opening the file does too, and
// clog_reopen then finds the new log at the name.
#include "testutil.h"

#include <cstdio>
#include <string>
#include <unistd.h>

using namespace clogtest;

namespace {

enum class Form { Text, Binary };
enum class Where { ThisProcess, OtherProcess };

struct Case {
    Form form;
    int method; // 1 stream, 2 mapping
    Where where;
};

std::string name(const Case &c) {
    return std::string(c.form == Form::Text ? "text" : "binary") + (c.method == 1 ? "_stream" : "_mapping") +
           (c.where == Where::ThisProcess ? "_sameProcess" : "_otherProcess");
}

constexpr uint16_t kBinL = 32;
constexpr uint32_t kBinN = 8;

// A log holding "old-0" to "old-2" at path, in the case's form.
void makeOldLog(Form form, const std::string &path) {
    if (form == Form::Binary) {
        std::string bytes = binHeader(12 + kBinN * kBinL, kBinL);
        for (uint32_t i = 0; i < kBinN; ++i)
            bytes += i < 3 ? binLine(kBinL, i, "old-" + std::to_string(i)) : blankBinSlot(kBinL);
        writeFile(path, bytes);
        return;
    }
    Handle h;
    ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 8, 40), 0);
    ASSERT_EQ(clog_write_rec(h, "old-0\nold-1\nold-2\n"), 0);
}

// A handle on path with the method, its caches primed as a long-running
// writer and reader has them (it trusts the ends it noted).
ClogObject *observer(const std::string &path, int method) {
    ClogObject *h = clog_create();
    clog_setAccessMode(h, method);
    if (clog_open_file(h, path.c_str(), 1) != 0) return h;
    char *out = nullptr;
    clog_read_abs_rec(h, 2, &out);
    std::free(out);
    clog_read_abs_rec(h, 1, &out);
    std::free(out);
    return h;
}

int noLine(void *, uint32_t, const char *, size_t, int) { return 0; }

// What each operation answers on h, in one line.
std::string answers(ClogObject *h) {
    uint32_t seq = 0;
    char *out = nullptr;
    std::string s;
    auto add = [&s](const char *what, int rc) { s += std::string(what) + "=" + std::to_string(rc) + " "; };
    add("first", clog_first_abs_rec(h, &seq));
    add("last", clog_last_abs_rec(h, &seq));
    add("read", clog_read_abs_rec(h, 1, &out));
    add("readRel", clog_read_rec(h, 0, &out));
    add("range", clog_read_range(h, 0, 3, noLine, nullptr));
    add("used", clog_get_slots_used(h, &seq));
    add("reset", clog_reset_recs(h));
    add("append", clog_write_rec(h, "late\n"));
    return s;
}
const std::string kAllRetired = "first=7 last=7 read=7 readRel=7 range=7 used=7 reset=7 append=7 ";

// After the retirement: the answers, then whether clog_reopen finds the new
// log (its first line, and an append to it).
std::string seenAfterRetirement(ClogObject *h) {
    std::string s = answers(h);
    int reopened = -1;
    const int rc = clog_reopen(h, 500, &reopened);
    s += "reopen=" + std::to_string(rc) + "/" + std::to_string(reopened) + " ";
    int status;
    s += "line=" + readRec(h, 0, &status);
    s += "append=" + std::to_string(clog_write_rec(h, "after\n"));
    return s;
}
const std::string kAfter = kAllRetired + "reopen=0/1 line=new-0\nappend=0";

struct Replacement {
    std::string path, scratch;
    std::string lastSeen;
};

// fn of clog_retire: reads the old log's newest line through h and renames a
// new log into place.
int replace(void *ctx, ClogObject *h) {
    auto *r = static_cast<Replacement *>(ctx);
    uint32_t last = 0;
    int rc = clog_last_abs_rec(h, &last);
    if (rc != 0) return rc;
    r->lastSeen = readRec(h, last, &rc);
    Handle n;
    if ((rc = clog_new_file_nl(n, r->scratch.c_str(), 8, 40)) != 0) return rc;
    if ((rc = clog_write_rec(n, "new-0\n")) != 0) return rc;
    return std::rename(r->scratch.c_str(), r->path.c_str()) == 0 ? 0 : -1;
}

// A child that opens an observer, says so, waits for the word, then writes
// what it saw after the retirement.
class ObserverProcess {
public:
    ObserverProcess(const std::string &path, int method) {
        if (pipe(up_) != 0 || pipe(down_) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            alarm(20);
            ClogObject *h = observer(path, method);
            char c = 'r';
            if (write(up_[1], &c, 1) != 1 || read(down_[0], &c, 1) != 1) _exit(2);
            const std::string s = seenAfterRetirement(h);
            clog_destroy(h);
            _exit(write(up_[1], s.data(), s.size()) == static_cast<ssize_t>(s.size()) ? 0 : 2);
        }
        close(up_[1]);
        close(down_[0]);
        char c;
        ready_ = read(up_[0], &c, 1) == 1;
    }
    ~ObserverProcess() {
        close(up_[0]);
        close(down_[1]);
        waitChild(pid_);
    }
    bool ready() const { return ready_; }
    std::string afterRetirement() {
        char c = 'g';
        if (write(down_[1], &c, 1) != 1) return "no child";
        close(down_[1]);
        std::string s;
        char buf[256];
        for (ssize_t n; (n = read(up_[0], buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
        return s;
    }

private:
    int up_[2], down_[2];
    pid_t pid_;
    bool ready_ = false;
};

class RetireTest : public ::testing::TestWithParam<Case> {};

TEST_P(RetireTest, EveryHandleOnTheOldFileAnswersNotALogAndReopensToTheNewOne) {
    const Case c = GetParam();
    TempDir dir;
    const std::string path = dir.file("app.log"), kept = dir.file("kept");
    makeOldLog(c.form, path);

    ClogObject *here = nullptr;
    std::unique_ptr<ObserverProcess> there;
    if (c.where == Where::ThisProcess) {
        here = observer(path, c.method);
        ASSERT_EQ(clog_get_num_lines(here), c.form == Form::Text ? 8u : kBinN);
    } else {
        there = std::make_unique<ObserverProcess>(path, c.method);
        ASSERT_TRUE(there->ready());
    }
    ASSERT_EQ(link(path.c_str(), kept.c_str()), 0);
    const std::string before = readFile(kept);

    Handle retirer;
    clog_setAccessMode(retirer, c.method);
    ASSERT_EQ(clog_open_file(retirer, path.c_str(), 1), 0);
    Replacement r{path, dir.file("scratch"), ""};
    ASSERT_EQ(clog_retire(retirer, replace, &r), 0);
    EXPECT_EQ(r.lastSeen, "old-2\n");
    EXPECT_EQ(clog_get_fd(retirer), -1) << "the retiring handle is closed";

    // Only the magic's first byte changed; a hard link sees a retired log.
    std::string expected = before;
    expected[0] = 'R';
    EXPECT_EQ(readFile(kept), expected);
    Handle fresh;
    clog_setAccessMode(fresh, c.method);
    EXPECT_EQ(clog_open_file(fresh, kept.c_str(), 0), CLOG_ERR_NOTCLOG);

    if (here) {
        EXPECT_EQ(seenAfterRetirement(here), kAfter);
        clog_destroy(here);
    } else {
        EXPECT_EQ(there->afterRetirement(), kAfter);
    }
}

INSTANTIATE_TEST_SUITE_P(FormsMethodsProcesses, RetireTest,
                         ::testing::Values(Case{Form::Text, 1, Where::ThisProcess}, Case{Form::Text, 2, Where::ThisProcess},
                                           Case{Form::Binary, 1, Where::ThisProcess},
                                           Case{Form::Binary, 2, Where::ThisProcess},
                                           Case{Form::Text, 1, Where::OtherProcess},
                                           Case{Form::Text, 2, Where::OtherProcess},
                                           Case{Form::Binary, 1, Where::OtherProcess},
                                           Case{Form::Binary, 2, Where::OtherProcess}),
                         [](const ::testing::TestParamInfo<Case> &i) { return name(i.param); });

int refuse(void *, ClogObject *h) {
    // The reads work under the retirement's lock; the answer is fn's own.
    uint32_t seq;
    return clog_last_abs_rec(h, &seq) == 0 ? 42 : 1;
}

TEST(Retire, AnAnswerOtherThanZeroLeavesTheLogUntouchedAndOpen) {
    TempDir dir;
    const std::string path = dir.file("app.log");
    makeOldLog(Form::Text, path);
    Handle other, h;
    ASSERT_EQ(clog_open_file(other, path.c_str(), 0), 0);
    ASSERT_EQ(clog_open_file(h, path.c_str(), 1), 0);
    const std::string before = readFile(path);
    EXPECT_EQ(clog_retire(h, refuse, nullptr), 42);
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(readOrStatus(h, 2), "old-2\n");
    EXPECT_EQ(readOrStatus(other, 2), "old-2\n");
    EXPECT_EQ(clog_write_rec(h, "still\n"), 0);
}

TEST(Retire, RefusesHandlesThatCannotWrite) {
    TempDir dir;
    const std::string path = dir.file("app.log");
    makeOldLog(Form::Text, path);
    const std::string before = readFile(path);
    Handle readOnly, closed;
    ASSERT_EQ(clog_open_file(readOnly, path.c_str(), 0), 0);
    EXPECT_EQ(clog_retire(readOnly, nullptr, nullptr), CLOG_ERR_WRITEPERM);
    EXPECT_EQ(clog_retire(closed, nullptr, nullptr), CLOG_ERR_WRITEPERM);
    EXPECT_EQ(clog_retire(nullptr, nullptr, nullptr), CLOG_ERR_NULL);
    EXPECT_EQ(readFile(path), before);
}

TEST(Retire, WaitsNoLongerThanTheBudgetForAReadersLock) {
    TempDir dir;
    const std::string path = dir.file("app.log");
    makeOldLog(Form::Text, path);
    Handle h;
    ASSERT_EQ(clog_open_file(h, path.c_str(), 1), 0);
    const std::string before = readFile(path);
    {
        LockHolder reader(path, F_RDLCK);
        ASSERT_TRUE(reader.held());
        clog_set_num_retries(h, 20);
        EXPECT_EQ(clog_retire(h, nullptr, nullptr), CLOG_ERR_LOCK);
    }
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(clog_retire(h, nullptr, nullptr), 0);
    Handle again;
    EXPECT_EQ(clog_open_file(again, path.c_str(), 0), CLOG_ERR_NOTCLOG);
}

} // namespace

// A reopen inside the callback, once the new log is at the name, is
// refused: the retirement marks the file the call started with, and the
// new log stays a log that opens.
TEST(Retire, ReopenInsideTheCallbackIsRefused) {
    TempDir dir;
    const std::string path = dir.file("app.log");
    makeOldLog(Form::Text, path);
    Handle h;
    ASSERT_EQ(clog_open_file(h, path.c_str(), 1), 0);
    struct Ctx {
        Replacement r;
        int rc = 0, err = 0, reopened = -1;
    } ctx{{path, dir.file("scratch"), {}}};
    struct stat old;
    ASSERT_EQ(fstat(clog_get_fd(h), &old), 0);
    const int fd = dup(clog_get_fd(h));
    ASSERT_EQ(clog_retire(h,
                          [](void *c, ClogObject *hh) {
                              auto *x = static_cast<Ctx *>(c);
                              const int rc = replace(&x->r, hh);
                              if (rc != 0) return rc;
                              x->rc = clog_reopen(hh, 0, &x->reopened);
                              x->err = errno;
                              return 0;
                          },
                          &ctx),
              0);
    EXPECT_EQ(ctx.rc, -1);
    EXPECT_EQ(ctx.err, EBUSY);
    EXPECT_EQ(ctx.reopened, 0);
    // The old file got the mark; the new log at the name did not.
    char first = 0;
    ASSERT_EQ(pread(fd, &first, 1, 0), 1);
    EXPECT_EQ(first, 'R');
    close(fd);
    Handle n;
    ASSERT_EQ(clog_open_file(n, path.c_str(), 0), 0);
    EXPECT_EQ(readOrStatus(n, 0), "new-0\n");
}
