// Temporary files that creators killed inside clog_open_or_create leave
// behind: the next creator in the folder removes those it safely can.
#include "testutil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace clogtest;

namespace {

std::set<std::string> namesIn(const std::string &dir) {
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (const dirent *e = d ? readdir(d) : nullptr)
        if (e->d_name[0] == '.' && e->d_name[1] != '\0' && std::string(e->d_name) != "..") names.insert(e->d_name);
    if (d) closedir(d);
    return names;
}

void age(const std::string &path) {
    struct timeval tv[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
    ASSERT_EQ(lutimes(path.c_str(), tv), 0);
}

} // namespace

TEST(Leftovers, KilledCreatorsFileIsRemovedByTheNextOne) {
    TempDir dir;
    const std::string path = dir.file("app.log");
    // A creator killed once its temporary file is laid out, before it takes
    // the name (at the file's sync).
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        clogSetBarrierSeam([](void *, int, ClogBarrierKind kind) -> int {
            if (kind == ClogBarrierKind::File) raise(SIGKILL);
            return 0;
        }, nullptr);
        ClogObject *h = clog_create();
        clog_open_or_create(h, path.c_str(), 10, 20);
        _exit(0);
    }
    const int st = waitChild(child);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    const std::set<std::string> left = namesIn(dir.path());
    ASSERT_EQ(left.size(), 1u);
    const std::string killed = *left.begin();
    ASSERT_EQ(killed.size(), std::string(".app.log.").size() + 12);

    // Beside it, files the next creator must leave alone: a young one, one
    // still locked by a live creator, a link to a file, a folder, names not
    // of the pattern.
    const std::string young = ".app.log.0123456789ab", locked = ".app.log.aaaaaaaaaaaa",
                      link = ".app.log.bbbbbbbbbbbb", folder = ".app.log.cccccccccccc", shortName = ".app.log.0123",
                      otherLog = ".other.log.dddddddddddd", target = "target";
    for (const std::string &n : {young, locked, shortName, otherLog, target}) writeFile(dir.file(n), "x");
    ASSERT_EQ(symlink(dir.file(target).c_str(), dir.file(link).c_str()), 0);
    ASSERT_EQ(mkdir(dir.file(folder).c_str(), 0700), 0);
    for (const std::string &n : {killed, locked, link, folder, shortName, otherLog, target}) age(dir.file(n));
    const int lockFd = open(dir.file(locked).c_str(), O_RDONLY);
    ASSERT_GE(lockFd, 0);
    // Held by another open file, as a live creator holds it.
    ASSERT_EQ(flock(lockFd, LOCK_EX), 0);

    Handle h;
    ASSERT_EQ(clog_open_or_create(h, path.c_str(), 10, 20), 0);
    std::set<std::string> want = {young, locked, link, folder, shortName, otherLog};
    EXPECT_EQ(namesIn(dir.path()), want);
    EXPECT_EQ(readFile(dir.file(target)), "x");
    close(lockFd);
}
