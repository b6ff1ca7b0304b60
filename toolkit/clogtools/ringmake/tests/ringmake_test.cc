// Runs the built ringmake in a scratch directory, feeding its standard input
// through a pipe and capturing its standard output and error.
#include "clog.h"
#include "cmdtest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string kUsage = "Usage: ringmake <filename> [-n NumOfLines] [-s LineSize]\n"
                           "       -n  : number of lines (default is 1000)\n"
                           "       -s  : size of each line (default is 80)\n\n";
const std::string kPrompt = "ringmake: overwrite log (y/n)? ";

struct Result {
    int status = -1; // exit status, -1 when the command did not exit normally
    std::string out, err;
    std::string unread; // what the command left of its standard input
};

// Starts ringmake in dir with argv[0] = argv0 and the given arguments. input
// is written to its standard input, which is then closed; std::nullopt runs
// it with descriptor 0 closed. Bounded: a command still running after ten
// seconds is killed.
Result run(const std::string &dir, const std::vector<std::string> &args,
           const std::optional<std::string> &input = std::string(),
           const std::string &argv0 = RINGMAKE_PATH) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) std::abort();
    std::vector<char *> argv{const_cast<char *>(argv0.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        if (input) dup2(in[0], 0);
        else close(0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            if (fd > 2) close(fd);
        if (chdir(dir.c_str()) != 0) _exit(127);
        execv(RINGMAKE_PATH, argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    // The test keeps the read end of the input pipe, to see what is left.
    if (input && !input->empty() && write(in[1], input->data(), input->size()) < 0) std::abort();
    close(in[1]);

    Result r;
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, 10000) <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[k]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[k].fd);
                fds[k].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd &p : fds)
        if (p.fd >= 0) close(p.fd);
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);

    fcntl(in[0], F_SETFL, O_NONBLOCK);
    char buf[256];
    ssize_t n;
    while ((n = read(in[0], buf, sizeof buf)) > 0) r.unread.append(buf, static_cast<size_t>(n));
    close(in[0]);
    return r;
}

class RingmakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char *base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/ringmake.XXXXXX";
        ASSERT_NE(mkdtemp(&templ[0]), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        // Permissions changed by a test must not stop the clean-up.
        const std::string cmd = "chmod -R u+rwx '" + dir_ + "' && rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir_;
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    bool exists(const std::string &name) const {
        struct stat st;
        return lstat(path(name).c_str(), &st) == 0;
    }

    std::string contents(const std::string &name) const {
        std::ifstream f(path(name), std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }

    void put(const std::string &name, const std::string &data) const {
        std::ofstream(path(name), std::ios::binary) << data;
    }

    // Opens the file as a log and checks that it is a fresh one of the
    // given geometry: its size, its text bytes per slot, no lines.
    void expectLog(const std::string &name, uint32_t lines, uint16_t lineSize) const {
        struct stat st;
        ASSERT_EQ(stat(path(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_size, static_cast<off_t>(lines) * (lineSize + 17) + 85) << name;
        ClogObject *h = clog_create();
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(clog_open_file(h, path(name).c_str(), 0), 0) << name;
        EXPECT_EQ(clog_get_line_length(h), lineSize) << name;
        uint32_t seq = 1;
        EXPECT_EQ(clog_last_abs_rec(h, &seq), CLOG_NOLINES) << name;
        clog_destroy(h);
    }

    std::string dir_;
};

struct Invocation {
    std::vector<std::string> args;
    int status;
    std::string err;         // expected standard error; "*" for a one-line refusal
    uint32_t lines = 0;      // 0: no file is left behind
    uint16_t lineSize = 0;
};

std::string show(const std::vector<std::string> &args) {
    std::string s = "ringmake";
    for (const std::string &a : args) s += " '" + a + "'";
    return s;
}

TEST_F(RingmakeTest, InvocationsWithoutAnExistingFile) {
    const std::string refusal = "*";
    const std::vector<Invocation> cases = {
        // Usage text.
        {{}, 1, kUsage},
        {{"-h"}, 1, kUsage},
        {{"log", "-h"}, 1, kUsage},
        {{"log", "-n"}, 1, kUsage},
        {{"log", "-s"}, 1, kUsage},
        {{"-n", "0", "log"}, 1, kUsage},
        {{"-n", "abc", "log"}, 1, kUsage},
        {{"log", "-s", "0"}, 1, kUsage},
        {{"log", "-s", "65536"}, 1, kUsage},
        {{"log", "-s", "-65536"}, 1, kUsage},
        {{"log", "other"}, 1, kUsage},
        // A word that begins with "-" is an option or a mistake, never a name.
        {{"-x", "log"}, 1, "ringmake: unknown option -x\nTry 'ringmake --help'.\n"},
        {{"log", "--help=x"}, 1, "ringmake: unknown option --help=x\nTry 'ringmake --help'.\n"},
        {{"-"}, 1, "ringmake: unknown option -\nTry 'ringmake --help'.\n"},
        {{"--", "log", "other"}, 1, kUsage},
        {{"-n", "5", "-s", "10"}, 1, kUsage},
        // Created logs.
        {{"log"}, 0, "", 1000, 80},
        {{"--", "-x"}, 0, "", 1000, 80},
        {{"-n", "3", "--", "-x"}, 0, "", 3, 80},
        {{"-f", "log", "-n", "3"}, 0, "", 3, 80},
        {{"-s", "10", "-n", "3", "log"}, 0, "", 3, 10},
        {{"log", "-n", "3", "-s", "10"}, 0, "", 3, 10},
        {{"log", "-n", "0x10"}, 0, "", 16, 80},
        {{"log", "-n", "010"}, 0, "", 8, 80},
        {{"log", "-n", "3lines"}, 0, "", 3, 80},
        {{"log", "-n", "7", "-n", "3"}, 0, "", 3, 80},
        {{"log", "-n", "3", "-s", "65546"}, 1, refusal},     // not 10 bytes after a modulo
        {{"log", "-n", "3", "-s", "65537"}, 1, refusal},
        {{"log", "-n", "3", "-s", "-65526"}, 0, "", 3, 10},
        {{"log", "-n", "2", "-s", "0xff"}, 0, "", 2, 255},
        {{"log", "-n", "2", "-s", "65518"}, 0, "", 2, 65518},
        // Refused counts.
        {{"log", "-n", "-1"}, 1, refusal},
        {{"log", "-n", "-2147483648"}, 1, refusal},
        {{"log", "-n", "99999999999"}, 1, refusal},
        {{"log", "-n", "4294967296"}, 1, refusal},          // 0 in 32 bits
        {{"log", "-n", "0x100000003"}, 1, refusal},         // 3 in 32 bits
        {{"log", "-n", "999999999999999999999999"}, 1, refusal},
        {{"log", "-n", "44278013"}, 1, refusal},            // 4294967346 bytes
        {{"log", "-n", "65538", "-s", "65518"}, 1, refusal}, // 65538 * 65535 + 85 bytes
        {{"log", "-n", "3", "-s", "65519"}, 1, refusal},     // no slot holds 65519 bytes
        {{"log", "-n", "3", "-s", "65535"}, 1, refusal},
        {{"log", "-s", "99999999999"}, 1, refusal},
        // Empty words and paths that cannot be created: one message each.
        {{"log", "-n", ""}, 1, kUsage},
        {{"log", "-s", ""}, 1, kUsage},
        {{""}, 1, refusal},
        {{"missing/dir/log"}, 1, refusal},
        {{"log/"}, 1, refusal},
    };
    for (const Invocation &c : cases) {
        SCOPED_TRACE(show(c.args));
        const Result r = run(dir_, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        if (c.err == refusal) {
            EXPECT_EQ(r.err.rfind("ringmake: ", 0), 0u) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        if (c.lines > 0) {
            const std::string name = c.args.back() == "-x" ? "-x" : "log";
            expectLog(name, c.lines, c.lineSize);
            ASSERT_EQ(unlink(path(name).c_str()), 0);
        }
        EXPECT_FALSE(exists("log"));
        EXPECT_FALSE(exists("other"));
    }
}

TEST_F(RingmakeTest, HelpAndVersion) {
    Result r = run(dir_, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: ringmake <filename> [-n NumOfLines] [-s LineSize]\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists("--help"));
    r = run(dir_, {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ringmake (clog) " + std::to_string(CLOG_VERSION_MAJOR) + "." + std::to_string(CLOG_VERSION_MINOR) +
                         "." + std::to_string(CLOG_VERSION_PATCH) + "\n");
    EXPECT_FALSE(exists("--version"));
}

TEST_F(RingmakeTest, LineSizesAboveTheLargestSlotAreRefusedWithAMessage) {
    for (const char *size : {"65519", "65535", "65537", "65546", "131071"}) {
        SCOPED_TRACE(size);
        const Result r = run(dir_, {"log", "-s", size});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ringmake: line size must be between 1 and 65518\n");
        EXPECT_FALSE(exists("log"));
    }
    // 0 after the modulo: the usage text, as for 0.
    for (const char *size : {"65536", "131072"}) {
        const Result r = run(dir_, {"log", "-s", size});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, kUsage);
    }
}

// -f replaces without asking; a file that is not a log is named as such
// before the question.
TEST_F(RingmakeTest, ReplacingAnExistingFile) {
    put("log", "old contents\n");
    Result r = run(dir_, {"-f", "log", "-n", "3", "-s", "10"}, std::string("n"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.unread, "n");
    expectLog("log", 3, 10);

    // A log is replaced after the question alone.
    r = run(dir_, {"log", "-n", "4", "-s", "10"}, std::string("y"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kPrompt);
    EXPECT_EQ(r.err, "");
    expectLog("log", 4, 10);

    put("log", "old contents\n");
    r = run(dir_, {"log"}, std::string("n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kPrompt);
    EXPECT_EQ(r.err, "ringmake: log is not a circular log\n");
    EXPECT_EQ(contents("log"), "old contents\n");
}

TEST_F(RingmakeTest, ProgramNameIsTheLastPartOfArgvZero) {
    Result r = run(dir_, {"-h"}, std::string(), "/some/where/mk");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Usage: mk <filename> [-n NumOfLines] [-s LineSize]\n"
                     "       -n  : number of lines (default is 1000)\n"
                     "       -s  : size of each line (default is 80)\n\n");

    r = run(dir_, {"missing/log"}, std::string(), "mk");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("mk: ") + std::strerror(ENOENT) + "\n");

    // The prompt names the command by its fixed name.
    put("log", "old");
    r = run(dir_, {"log"}, std::string("n"), "/x/mk");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kPrompt);
}

struct Answer {
    std::optional<std::string> input; // std::nullopt: standard input closed
    bool replaced;
    std::string unread; // the part of the answer the command must not read
};

TEST_F(RingmakeTest, ExistingFileIsReplacedOnlyOnLowerCaseY) {
    const std::string old = "old contents\n";
    const std::vector<Answer> answers = {
        {std::string("y"), true, ""},
        {std::string("yes\n"), true, "es\n"},
        {std::string("n"), false, ""},
        {std::string("no\n"), false, "o\n"},
        {std::string("Y"), false, ""},
        {std::string(" y"), false, "y"},
        {std::string("\ny"), false, "y"},
        {std::string(""), false, ""},
        {std::nullopt, false, ""},
    };
    for (const Answer &a : answers) {
        SCOPED_TRACE(a.input ? "answer '" + *a.input + "'" : "standard input closed");
        put("log", old);
        const Result r = run(dir_, {"log", "-n", "3", "-s", "10"}, a.input);
        EXPECT_EQ(r.out, kPrompt);
        EXPECT_EQ(r.err, "ringmake: log is not a circular log\n");
        EXPECT_EQ(r.unread, a.unread);
        if (a.replaced) {
            EXPECT_EQ(r.status, 0);
            expectLog("log", 3, 10);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(contents("log"), old);
        }
    }
}

TEST_F(RingmakeTest, RefusedCountsDoNotTouchAnExistingFile) {
    put("log", "old");
    for (const char *count : {"-1", "99999999999", "44278013"}) {
        SCOPED_TRACE(count);
        const Result r = run(dir_, {"log", "-n", count}, std::string("y"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, ""); // no prompt
        EXPECT_NE(r.err, "");
        EXPECT_EQ(r.unread, "y");
        EXPECT_EQ(contents("log"), "old");
    }
}

TEST_F(RingmakeTest, FailedRemovalIsReported) {
    // Not even root can unlink a directory.
    ASSERT_EQ(mkdir(path("log").c_str(), 0755), 0);
    put("log/keep", "data");
    const Result r = run(dir_, {"log"}, std::string("y"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kPrompt);
    EXPECT_EQ(r.err, "ringmake: log not removed: Permission denied\n");
    EXPECT_EQ(contents("log/keep"), "data");
}

TEST_F(RingmakeTest, RemovalRefusedByDirectoryPermissions) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop root from removing files";
    ASSERT_EQ(mkdir(path("ro").c_str(), 0755), 0);
    put("ro/log", "old");
    ASSERT_EQ(chmod(path("ro").c_str(), 0555), 0);
    const Result r = run(dir_, {"ro/log"}, std::string("y"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ringmake: overwrite ro/log (y/n)? ");
    EXPECT_EQ(r.err, "ringmake: ro/log is not a circular log\nringmake: ro/log not removed: Permission denied\n");
    EXPECT_EQ(contents("ro/log"), "old");
}

TEST_F(RingmakeTest, CreationFailureShowsTheSystemError) {
    const Result r = run(dir_, {"missing/log"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("ringmake: ") + std::strerror(ENOENT) + "\n");
    EXPECT_FALSE(exists("missing"));
}

// A link at the name: one that leads nowhere is refused, one that leads
// to a file is replaced itself after the question; the file it led to is
// never written.
TEST_F(RingmakeTest, LinksAtTheName) {
    put("victim", "someone else's file\n");
    ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), path("dangling").c_str()), 0);
    Result r = run(dir_, {"dangling", "-n", "3"}, std::string("y"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ringmake: dangling is a link to a file that does not exist; not created\n");
    EXPECT_EQ(r.unread, "y");
    EXPECT_FALSE(exists("elsewhere"));
    r = run(dir_, {"-f", "dangling"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists("elsewhere"));

    ASSERT_EQ(symlink("victim", path("log").c_str()), 0);
    r = run(dir_, {"log", "-n", "3", "-s", "10"}, std::string("y"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kPrompt);
    struct stat st;
    ASSERT_EQ(lstat(path("log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    expectLog("log", 3, 10);
    EXPECT_EQ(contents("victim"), "someone else's file\n");

    // A link to a log: the link is replaced, and the log it led to is left
    // as it was, neither touched nor retired.
    {
        cmdtest::Log target;
        ASSERT_TRUE(target.create(path("target.log"), 5, 20));
        ASSERT_EQ(target.append("still here"), CLOG_OK);
    }
    const std::string before = contents("target.log");
    ASSERT_EQ(symlink("target.log", path("linked").c_str()), 0);
    r = run(dir_, {"-f", "linked", "-n", "4", "-s", "10"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(lstat(path("linked").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    expectLog("linked", 4, 10);
    EXPECT_EQ(contents("target.log"), before);
    EXPECT_EQ(cmdtest::storedTexts(path("target.log")), std::vector<std::string>{"still here"});
}

// Another process keeps putting a link to a victim at the name while logs
// are made there with -f: the name is replaced as a whole, so the victim
// is never written, whatever the timing.
TEST_F(RingmakeTest, LinkPlantedWhileTheLogIsMade) {
    put("victim", "untouched\n");
    std::atomic<bool> stop{false};
    std::thread planter([&] {
        const std::string tmp = path("planted");
        while (!stop) {
            unlink(tmp.c_str());
            if (symlink("victim", tmp.c_str()) == 0) rename(tmp.c_str(), path("log").c_str());
        }
    });
    for (int k = 0; k < 40; ++k) {
        const Result r = run(dir_, {"-f", "log", "-n", "3", "-s", "10"});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    stop = true;
    planter.join();
    EXPECT_EQ(contents("victim"), "untouched\n");
    // Nothing of the runs is left beside the log.
    DIR *d = opendir(dir_.c_str());
    ASSERT_NE(d, nullptr);
    while (const struct dirent *e = readdir(d)) EXPECT_NE(std::string(e->d_name).rfind(".log.", 0), 0u) << e->d_name;
    closedir(d);
}

// A scratch folder a killed run left is removed by the next run; what only
// looks like one is left alone.
TEST_F(RingmakeTest, ScratchLeftByAKilledRunIsRemoved) {
    ASSERT_EQ(mkdir(path(".log.ringmake.Ab12Cd").c_str(), 0700), 0);
    put(".log.ringmake.Ab12Cd/log", "half a log");
    ASSERT_EQ(mkdir(path(".log.ringmake.linkin").c_str(), 0700), 0);
    put("victim", "kept");
    ASSERT_EQ(symlink("../victim", path(".log.ringmake.linkin/log").c_str()), 0);
    put(".log.ringmake.plainf", "a file of that name");
    ASSERT_EQ(run(dir_, {"log", "-n", "3"}).status, 0);
    EXPECT_FALSE(exists(".log.ringmake.Ab12Cd"));
    EXPECT_TRUE(exists(".log.ringmake.linkin/log"));
    EXPECT_EQ(contents("victim"), "kept");
    EXPECT_EQ(contents(".log.ringmake.plainf"), "a file of that name");
}

// A replacement a killed run left after retiring the old log (the new log
// ready beside it) is finished before ringmake looks at the name: it asks
// about a log, not a retired file, and a "n" leaves that new log in place.
TEST_F(RingmakeTest, HalfDoneReplacementIsFinishedFirst) {
    {
        cmdtest::Log old;
        ASSERT_TRUE(old.create(path("log"), 5, 20));
        ASSERT_EQ(old.append("old"), CLOG_OK);
    }
    struct stat st;
    ASSERT_EQ(lstat(path("log").c_str(), &st), 0);
    ASSERT_EQ(mkdir(path(".log.ringresize.Q1w2E3").c_str(), 0700), 0);
    {
        cmdtest::Log fresh;
        ASSERT_TRUE(fresh.create(path(".log.ringresize.Q1w2E3/ready-" + std::to_string(st.st_dev) + "-" +
                                      std::to_string(st.st_ino)),
                                 7, 20));
        ASSERT_EQ(fresh.append("resized"), CLOG_OK);
    }
    cmdtest::patchFile(path("log"), 0, "R");
    const Result r = run(dir_, {"log", "-n", "3"}, std::string("n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kPrompt);
    EXPECT_FALSE(exists(".log.ringresize.Q1w2E3"));
    EXPECT_EQ(cmdtest::storedTexts(path("log")), std::vector<std::string>{"resized"});
}

// A log replaced with -f under a writer that appends all the time: the
// writer goes on into the new log, whose lines are the writer's from some
// line on, each once and in order, and every line written after ringmake
// returned among them. A program that does not reopen is named.
TEST_F(RingmakeTest, ReplacedUnderAWriter) {
    const std::string log = path("log");
    ASSERT_EQ(run(dir_, {"log", "-n", "500", "-s", "20"}).status, 0);
    cmdtest::Process logger(RINGLOG_PATH, {"--no-time", log}, true);
    std::vector<std::string> fed;
    std::atomic<size_t> count{0};
    std::atomic<bool> stop{false};
    std::thread feed([&] {
        for (int k = 0; !stop && k < 100000; ++k) {
            fed.push_back("line " + std::to_string(k));
            if (!logger.write(fed.back() + "\n")) break;
            count = fed.size();
            if (k % 32 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(cmdtest::waitUntil([&] { return count > 500; }));
    const Result r = run(dir_, {"-f", "log", "-n", "20000", "-s", "20"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const size_t after = count;
    ASSERT_TRUE(cmdtest::waitUntil([&] { return count > after + 1000; }));
    stop = true;
    feed.join();
    logger.closeInput();
    EXPECT_EQ(logger.finish(10000), 0);
    EXPECT_EQ(logger.err(), "");
    const std::vector<std::string> got = cmdtest::storedTexts(log);
    ASSERT_FALSE(got.empty());
    const auto first = std::find(fed.begin(), fed.end(), got.front());
    ASSERT_NE(first, fed.end());
    const size_t from = static_cast<size_t>(first - fed.begin());
    EXPECT_LE(from, after);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), first, fed.end())) << got.size() << " lines from " << got.front();
    EXPECT_EQ(got.size(), fed.size() - from);

    // A shell's descriptor, kept by sleep, is named.
    cmdtest::Process holder("/bin/sh", {"-c", "exec 3>>" + log + "; exec sleep 30"}, false);
    const std::string comm = "/proc/" + std::to_string(holder.pid()) + "/comm";
    ASSERT_TRUE(cmdtest::waitUntil([&] { return cmdtest::readFile(comm) == "sleep\n"; }));
    const Result named = run(dir_, {"-f", "log", "-n", "3", "-s", "10"});
    EXPECT_EQ(named.status, 0);
    EXPECT_EQ(named.err, "ringmake: log: open for writing in process " + std::to_string(holder.pid()) +
                             " (sleep), which goes on writing to the old log unless it opens the log again\n");
    expectLog("log", 3, 10);
}

// A program embedding the library that appends by the reopening policy
// carries its mark: -f replaces the log under it without a word, and its
// next line goes to the new log. The same program appending without the
// policy is named.
TEST_F(RingmakeTest, WritersWithAndWithoutTheMark) {
    const std::string log = path("log");
    ASSERT_EQ(run(dir_, {"log", "-n", "20", "-s", "20"}).status, 0);
    {
        cmdtest::Process kept(KEPTWRITER_PATH, {"kept", log}, true);
        ASSERT_TRUE(kept.readUntilContains("ready\n", 5000));
        const Result r = run(dir_, {"-f", "log", "-n", "30", "-s", "20"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        expectLog("log", 30, 20);
        ASSERT_TRUE(kept.write("into the new log\n"));
        ASSERT_TRUE(kept.readUntilContains("ready\n0\n", 5000)) << kept.out();
        EXPECT_EQ(cmdtest::storedTexts(log), std::vector<std::string>{"into the new log"});
    }
    cmdtest::Process plain(KEPTWRITER_PATH, {"plain", log}, true);
    ASSERT_TRUE(plain.readUntilContains("ready\n", 5000));
    const Result r = run(dir_, {"-f", "log", "-n", "3", "-s", "10"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "ringmake: log: open for writing in process " + std::to_string(plain.pid()) +
                         " (keptwriter), which goes on writing to the old log unless it opens the log again\n");
    expectLog("log", 3, 10);
}

// One ringlog process per line, several at once, while the log is replaced
// with -f: none fails for a lock, and every line of a ringlog started after
// ringmake returned is in the new log. A ringlog whose open meets the old
// log just retired opens the new one.
TEST_F(RingmakeTest, ReplacedUnderShortLivedWriters) {
    const std::string log = path("log");
    ASSERT_EQ(run(dir_, {"log", "-n", "2000", "-s", "20"}).status, 0);
    std::atomic<bool> replaced{false}, stop{false};
    std::mutex m;
    std::vector<std::string> after, refusals;
    std::set<std::string> accepted;
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            for (int k = 0; !stop || k < 20; ++k) {
                const bool late = replaced;
                const std::string text = "w" + std::to_string(w) + "-" + std::to_string(k);
                const cmdtest::Result r = cmdtest::run(RINGLOG_PATH, {"--no-time", log, text});
                std::lock_guard<std::mutex> g(m);
                if (r.status == 0 && r.err.empty()) {
                    accepted.insert(text);
                    if (late) after.push_back(text);
                } else {
                    refusals.push_back(r.err);
                }
                if (k > 400) break;
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const Result r = run(dir_, {"-f", "log", "-n", "3000", "-s", "20"});
    replaced = true;
    EXPECT_EQ(r.status, 0) << r.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop = true;
    for (std::thread &t : writers) t.join();
    for (const std::string &e : refusals) ADD_FAILURE() << e;
    const std::vector<std::string> got = cmdtest::storedTexts(log);
    const std::set<std::string> inNew(got.begin(), got.end());
    EXPECT_FALSE(after.empty());
    for (const std::string &t : after) EXPECT_EQ(inNew.count(t), 1u) << t;
    for (const std::string &t : got) EXPECT_EQ(accepted.count(t), 1u) << t;
    EXPECT_EQ(inNew.size(), got.size());
}

} // namespace
