// ringresize: gives a circular log a new geometry, keeping the newest lines
// that fit with their numbers. The new log is built beside the old one and
// renamed into place, so a crash leaves one or the other, never neither.
#include "clog.h"
#include "clogtools.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using clogtools::fail;
using clogtools::failFile;
using clogtools::progname;

namespace {

void printUsage(FILE *to) {
    std::fprintf(to,
                 "Usage: %s [-n LINES] [-s SIZE] [--force] LOG\n"
                 "       -n LINES   : number of slots of the new log (default: as now)\n"
                 "       -s SIZE    : text bytes of each slot (default: as now)\n"
                 "       --force    : resize even while other processes have the log open\n"
                 "       -h, --help : print this help\n"
                 "       --version  : print the version\n",
                 progname());
}

// The text form, as created: an 84-byte header and a newline, then slots of
// a 16-byte record header, the text and a newline.
constexpr uint32_t kSlotsAt = 85;
constexpr uint32_t kRecHeader = 16;
constexpr uint32_t kSlotOverhead = 17;
constexpr size_t kTimeAt = 21;
constexpr uint32_t kMaxLineSize = 65535 - kSlotOverhead;
constexpr uint64_t kMaxFileSize = UINT32_MAX;

struct Line {
    uint32_t seq;
    std::string text;
    int flags;
};

int collect(void *ctx, uint32_t seq, const char *text, size_t len, int flags) {
    static_cast<std::vector<Line> *>(ctx)->push_back({seq, std::string(text, len), flags});
    return 0;
}

// ---- Who has the log open ----

struct Holder {
    long pid;
    std::string name;
};

// The processes other than this one with a descriptor on the file (dev,
// ino), as far as /proc lets this user see.
std::vector<Holder> holders(dev_t dev, ino_t ino) {
    std::vector<Holder> found;
    DIR *proc = opendir("/proc");
    if (!proc) return found;
    const long self = static_cast<long>(getpid());
    while (const struct dirent *e = readdir(proc)) {
        char *end;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self) continue;
        const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
        DIR *fds = opendir(fdDir.c_str());
        if (!fds) continue;
        bool holds = false;
        while (const struct dirent *f = readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            struct stat st;
            if (stat((fdDir + "/" + f->d_name).c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
                holds = true;
                break;
            }
        }
        closedir(fds);
        if (!holds) continue;
        std::string name;
        if (FILE *comm = std::fopen((std::string("/proc/") + e->d_name + "/comm").c_str(), "r")) {
            char buf[64] = "";
            if (std::fgets(buf, sizeof buf, comm)) name = buf;
            std::fclose(comm);
            if (!name.empty() && name.back() == '\n') name.pop_back();
        }
        found.push_back({pid, name});
    }
    closedir(proc);
    return found;
}

// False, with a message naming them, when other processes have the file
// open: they would go on with the old file once the new one is in place.
bool nobodyElse(const char *file, const struct stat &st) {
    const std::vector<Holder> hs = holders(st.st_dev, st.st_ino);
    if (hs.empty()) return true;
    std::string who = hs.size() == 1 ? "open in process " : "open in processes ";
    for (size_t k = 0; k < hs.size(); ++k) {
        if (k) who += ", ";
        who += std::to_string(hs[k].pid);
        if (!hs[k].name.empty()) who += " (" + hs[k].name + ")";
    }
    failFile(file, who + "; stop it first, or use --force");
    return false;
}

// ---- The new log ----

struct Geometry {
    uint32_t lines; // N
    uint32_t size;  // text bytes of a final chunk, F
    uint32_t L() const { return size + kSlotOverhead; }
    long K() const { return static_cast<long>(size) - 2; }
};

// Slots a line of n bytes takes; 0 when it cannot be stored at all.
uint64_t slotsFor(const Geometry &g, size_t n) {
    if (n <= g.size) return 1;
    if (g.K() < 1) return 0;
    const uint64_t rest = n - g.size, K = static_cast<uint64_t>(g.K());
    return 1 + (rest + K - 1) / K;
}

void putHex(std::string &s, size_t at, uint32_t v, int digits) {
    static const char hex[] = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i, v >>= 4) s[at + static_cast<size_t>(i)] = hex[v & 0xf];
}

// The slot images of one line, as the appender writes them. The first
// chunk of a line whose beginning was lost carries the mark: braces for
// brackets.
void appendSlots(std::string &out, const Geometry &g, const Line &line) {
    const uint32_t L = g.L();
    size_t pos = 0, R = line.text.size();
    bool firstChunk = true;
    while (R > 0) {
        std::string slot(L, '.');
        const bool final = R <= g.size;
        const size_t n = final ? R : static_cast<size_t>(g.K());
        const bool marked = firstChunk && (line.flags & CLOG_LINE_HEADLESS);
        slot[0] = marked ? '{' : '[';
        putHex(slot, 1, line.seq, 8);
        slot[9] = ' ';
        putHex(slot, 10, static_cast<uint32_t>(R + 1), 4);
        slot[14] = ' ';
        slot[15] = marked ? '}' : ']';
        slot.replace(kRecHeader, n, line.text, pos, n);
        if (!final) {
            slot[L - 3] = ' ';
            slot[L - 2] = '\\';
        }
        slot[L - 1] = '\n';
        out += slot;
        pos += n;
        R -= n;
        firstChunk = false;
    }
}

bool writeAll(int fd, const std::string &bytes, off_t at) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads the new log back through the library: the kept lines, in order,
// with their numbers, and nothing else.
bool readsBack(const std::string &path, const std::vector<Line> &kept, size_t from, std::string *why) {
    ClogObject *h = clog_create();
    if (!h) return false;
    int rc = clog_open_file(h, path.c_str(), 0);
    std::vector<Line> got;
    if (rc == CLOG_OK && from < kept.size()) {
        rc = clog_read_range(h, kept[from].seq, static_cast<uint32_t>(kept.size() - from), collect, &got);
    }
    if (rc != CLOG_OK) *why = clogtools::statusText(rc, false);
    uint32_t newest = 0;
    const int lrc = clog_last_abs_rec(h, &newest);
    clog_destroy(h);
    if (rc != CLOG_OK) return false;
    bool same = got.size() == kept.size() - from;
    for (size_t k = 0; same && k < got.size(); ++k)
        same = got[k].seq == kept[from + k].seq && got[k].text == kept[from + k].text && !(got[k].flags & CLOG_LINE_CUT);
    if (same && from < kept.size()) same = lrc == CLOG_OK && newest == kept.back().seq;
    if (same && from == kept.size()) same = lrc == CLOG_NOLINES;
    if (!same) *why = "the new log does not read back as written";
    return same;
}

// ---- Arguments ----

struct Options {
    bool haveLines = false, haveSize = false, force = false;
    uint32_t lines = 0, size = 0;
    const char *file = nullptr;
};

bool parseArgs(int argc, char **argv, Options *opt) {
    enum { kForce = 1000, kHelp, kVersion };
    static const struct option longOpts[] = {
        {"force", no_argument, nullptr, kForce},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":n:s:h", longOpts, nullptr)) != -1) {
        switch (c) {
        case 'n':
            if (!clogtools::parseU32(optarg, &opt->lines) || opt->lines == 0) {
                clogtools::failUsage(std::string("invalid number of lines '") + optarg + "'");
                return false;
            }
            opt->haveLines = true;
            break;
        case 's':
            if (!clogtools::parseU32(optarg, &opt->size) || opt->size == 0 || opt->size > kMaxLineSize) {
                clogtools::failUsage(std::string("invalid line size '") + optarg + "': it must be between 1 and " +
                                     std::to_string(kMaxLineSize));
                return false;
            }
            opt->haveSize = true;
            break;
        case kForce: opt->force = true; break;
        case 'h':
        case kHelp: clogtools::showHelp(printUsage);
        case kVersion: clogtools::showVersion();
        default:
            clogtools::failUsage(clogtools::optionError(c, argv));
            return false;
        }
    }
    opt->file = clogtools::theLog(argc, argv, optind, printUsage);
    if (!opt->file) return false;
    if (!opt->haveLines && !opt->haveSize) {
        clogtools::failUsage("give the new number of lines (-n), the new line size (-s), or both");
        return false;
    }
    return true;
}

// The directory part of path, and a scratch name in it for the new log.
std::string scratchBeside(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + "." + base + ".ringresize." + std::to_string(static_cast<long>(getpid()));
}

std::string dirOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

int resize(const Options &opt) {
    const char *file = opt.file;
    struct stat st;
    if (stat(file, &st) != 0) {
        failFile(file, std::strerror(errno));
        return 1;
    }
    if (!opt.force && !nobodyElse(file, st)) return 1;

    ClogObject *h = clogtools::openLog(file, 0);
    if (!h) return 1;
    const Geometry old{clog_get_num_lines(h), clog_get_line_length(h)};
    const uint32_t created = clog_get_form(h) == 1 ? clog_get_createtime(h) : 0;
    Geometry g{opt.haveLines ? opt.lines : old.lines, opt.haveSize ? opt.size : old.size};
    if (g.size == 0 || g.size > kMaxLineSize) {
        failFile(file, "its slots hold " + std::to_string(g.size) + " text bytes; give a line size with -s");
        clog_destroy(h);
        return 1;
    }
    const uint64_t maxLines = (kMaxFileSize - kSlotsAt) / g.L();
    if (g.lines > maxLines) {
        failFile(file, "a log of " + std::to_string(g.lines) + " lines of " + std::to_string(g.size) +
                           " bytes would not fit in 4 GiB");
        clog_destroy(h);
        return 1;
    }

    // Every line under one read lock: one range call hands over up to N.
    std::vector<Line> lines;
    uint32_t first = 0, last = 0;
    int rc = clog_first_abs_rec(h, &first);
    if (rc == CLOG_OK) rc = clog_last_abs_rec(h, &last);
    if (rc == CLOG_OK) rc = clog_read_range(h, first, last - first + 1, collect, &lines);
    if (rc == CLOG_EOF || rc == CLOG_NOLINES) rc = CLOG_OK;
    if (rc != CLOG_OK) {
        failFile(file, clogtools::statusText(rc, false));
        clog_destroy(h);
        return 1;
    }
    clog_destroy(h);

    const std::string scratch = scratchBeside(file);
    ClogObject *n = clog_create();
    if (!n) {
        failFile(file, clog_error_str(CLOG_ERR_NOMEM));
        return 1;
    }
    rc = clog_new_file_nl(n, scratch.c_str(), g.lines, g.size);
    if (rc != CLOG_OK) {
        failFile(scratch.c_str(), clog_error_str(rc));
        clog_destroy(n);
        unlink(scratch.c_str());
        return 1;
    }
    g.lines = clog_get_num_lines(n); // creation makes at least two
    clog_destroy(n);

    // The newest lines that fit, oldest first. A line may not take every
    // slot, as the appender would refuse it.
    size_t from = lines.size();
    uint64_t used = 0;
    while (from > 0) {
        const uint64_t need = slotsFor(g, lines[from - 1].text.size());
        if (need == 0 || need >= g.lines || used + need > g.lines) break;
        used += need;
        --from;
    }
    if (from == lines.size() && !lines.empty()) {
        failFile(file, "its newest line does not fit in slots of " + std::to_string(g.size) + " bytes");
        unlink(scratch.c_str());
        return 1;
    }
    for (size_t k = from; k < lines.size(); ++k)
        if (lines[k].flags & CLOG_LINE_CUT)
            failFile(file, "line " + std::to_string(lines[k].seq) + " was cut short; it is kept as the text it had");

    std::string slots;
    for (size_t k = from; k < lines.size(); ++k) appendSlots(slots, g, lines[k]);
    std::string why;
    bool ok = true;
    {
        const int fd = open(scratch.c_str(), O_RDWR | O_CLOEXEC);
        ok = fd >= 0;
        if (ok) ok = writeAll(fd, slots, kSlotsAt);
        // The log is the same log: it keeps its creation time.
        if (ok && created != 0) {
            std::string t(8, '0');
            putHex(t, 0, created, 8);
            ok = writeAll(fd, t, kTimeAt);
        }
        if (ok) ok = fchmod(fd, st.st_mode & 07777) == 0;
        if (ok && fchown(fd, st.st_uid, st.st_gid) != 0) {
            // Only root may give a file away; the new log is then ours.
        }
        if (ok) ok = fsync(fd) == 0;
        if (!ok) why = std::strerror(errno);
        if (fd >= 0) close(fd);
    }
    if (ok) ok = readsBack(scratch, lines, from, &why);
    // Someone may have opened the log meanwhile.
    struct stat now;
    if (ok && stat(file, &now) == 0 && (now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
        ok = false;
        why = "it was replaced while it was being resized";
    } else if (ok && !opt.force && !nobodyElse(file, st)) {
        unlink(scratch.c_str());
        return 1;
    }
    if (ok && rename(scratch.c_str(), file) != 0) {
        ok = false;
        why = std::strerror(errno);
    }
    if (!ok) {
        failFile(file, why + "; the log is left as it was");
        unlink(scratch.c_str());
        return 1;
    }
    // The rename itself reaches the disk with the directory.
    const int dfd = open(dirOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }

    std::string report = std::string(file) + ": " + std::to_string(g.lines) + " slots of " + std::to_string(g.size) +
                         " bytes; ";
    if (from < lines.size())
        report += "kept lines " + std::to_string(lines[from].seq) + " to " + std::to_string(lines.back().seq);
    else report += "no lines to keep";
    if (from > 0) report += ", dropped " + std::to_string(from) + (from == 1 ? " older line" : " older lines");
    std::printf("%s\n", report.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    clogtools::setProgname(argc, argv, "ringresize");
    Options opt;
    if (!parseArgs(argc, argv, &opt)) return 1;
    const int status = resize(opt);
    if (!clogtools::flushOutput()) return 1;
    return status;
}
