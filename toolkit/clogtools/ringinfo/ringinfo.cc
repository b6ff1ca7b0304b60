// ringinfo: describes a circular log: its form and geometry, creation time,
// the numbers of its oldest and newest lines, whether every slot is used
// and whether it has gone round.
#include "clog.h"
#include "clogtools.h"
#include "cmdline.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

using clogtools::failFile;
using clogtools::progname;

namespace {

void printUsage(FILE *to) {
    std::fprintf(to,
                 "Usage: %s [--json] LOG\n"
                 "       --json     : print one JSON object instead of \"key: value\" lines\n"
                 "       -h, --help : print this help\n"
                 "       --version  : print the version\n",
                 progname());
}

struct Info {
    int form = -1;
    uint32_t slots = 0;
    uint16_t slotSize = 0;
    uint16_t capacity = 0;
    uint32_t created = 0;
    bool any = false;
    uint32_t oldest = 0, newest = 0;
    uint32_t used = 0;
    bool oldestHeadless = false;
};

// Every slot holds a line.
bool full(const Info &in) { return in.slots > 0 && in.used == in.slots; }

// The log has gone round: the oldest line is not the first it ever held,
// or lost its beginning to newer lines. A log that fills up exactly is full
// but has not wrapped.
bool wrapped(const Info &in) { return full(in) && (in.oldest != 0 || in.oldestHeadless); }

int noteFlags(void *ctx, uint32_t, const char *, size_t, int flags) {
    *static_cast<bool *>(ctx) = (flags & CLOG_LINE_HEADLESS) != 0;
    return 1;
}

// Number of stored lines: both ends are stored lines.
uint64_t storedLines(const Info &in) { return in.any ? uint64_t{in.newest - in.oldest} + 1 : 0; }

std::string isoTime(uint32_t t) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char text[32];
    if (!gmtime_r(&tt, &tm) || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return std::string();
    return text;
}

// The three lookups take the read lock one at a time; appends in between
// could pair an oldest with a newer newest. They are repeated until the
// oldest has not moved across them.
int gather(ClogObject *h, Info *in) {
    in->form = clog_get_form(h);
    in->slots = clog_get_num_lines(h);
    in->slotSize = clog_get_slot_length(h);
    in->capacity = clog_get_line_length(h);
    in->created = clog_get_createtime(h);
    int rc = CLOG_OK;
    for (int attempt = 0; attempt < 5; ++attempt) {
        uint32_t first = 0, again = 0;
        rc = clog_first_abs_rec(h, &first);
        if (rc == CLOG_NOLINES) {
            in->any = false;
            in->used = 0;
            return CLOG_OK;
        }
        if (rc != CLOG_OK) return rc;
        if ((rc = clog_last_abs_rec(h, &in->newest)) != CLOG_OK) return rc;
        if ((rc = clog_get_slots_used(h, &in->used)) != CLOG_OK) return rc;
        if ((rc = clog_first_abs_rec(h, &again)) != CLOG_OK) return rc;
        in->any = true;
        in->oldest = first;
        in->oldestHeadless = false;
        rc = clog_read_range(h, first, 1, noteFlags, &in->oldestHeadless);
        if (rc != CLOG_OK && rc != CLOG_SOF && rc != CLOG_EOF) return rc;
        rc = CLOG_OK;
        if (again == first) break;
    }
    return rc;
}

void printText(const char *file, const Info &in) {
    std::printf("file: %s\n", file);
    std::printf("form: %s\n", in.form == 1 ? "text" : "binary");
    std::printf("slots: %lu\n", static_cast<unsigned long>(in.slots));
    std::printf("slot size: %u\n", static_cast<unsigned>(in.slotSize));
    std::printf("line capacity: %u\n", static_cast<unsigned>(in.capacity));
    if (in.created == 0) std::printf("created: none\n");
    else std::printf("created: %s (%lu)\n", isoTime(in.created).c_str(), static_cast<unsigned long>(in.created));
    if (in.any) {
        std::printf("oldest: %lu\n", static_cast<unsigned long>(in.oldest));
        std::printf("newest: %lu\n", static_cast<unsigned long>(in.newest));
    } else {
        std::printf("oldest: none\n");
        std::printf("newest: none\n");
    }
    std::printf("lines: %llu\n", static_cast<unsigned long long>(storedLines(in)));
    std::printf("slots used: %lu\n", static_cast<unsigned long>(in.used));
    std::printf("full: %s\n", full(in) ? "yes" : "no");
    std::printf("wrapped: %s\n", wrapped(in) ? "yes" : "no");
}

void printJson(const char *file, const Info &in) {
    std::string s = "{\"file\":";
    clogtools::appendJsonString(s, file, std::strlen(file));
    s += ",\"form\":";
    s += in.form == 1 ? "\"text\"" : "\"binary\"";
    s += ",\"slots\":" + std::to_string(in.slots);
    s += ",\"slot_size\":" + std::to_string(in.slotSize);
    s += ",\"line_capacity\":" + std::to_string(in.capacity);
    s += ",\"created\":" + std::to_string(in.created);
    s += ",\"created_utc\":";
    s += in.created == 0 ? "null" : "\"" + isoTime(in.created) + "\"";
    s += ",\"oldest\":";
    s += in.any ? std::to_string(in.oldest) : "null";
    s += ",\"newest\":";
    s += in.any ? std::to_string(in.newest) : "null";
    s += ",\"lines\":" + std::to_string(storedLines(in));
    s += ",\"slots_used\":" + std::to_string(in.used);
    s += ",\"full\":";
    s += full(in) ? "true" : "false";
    s += ",\"wrapped\":";
    s += wrapped(in) ? "true" : "false";
    s += "}\n";
    std::fputs(s.c_str(), stdout);
}

} // namespace

int main(int argc, char **argv) {
    clogtools::setProgname(argc, argv, "ringinfo");
    clogtools::ReportArgs args;
    if (!clogtools::parseReportArgs(argc, argv, printUsage, &args)) return 1;
    const char *file = args.file;

    ClogObject *h = clogtools::openLog(file, 0);
    if (!h) return 1;
    Info in;
    const int rc = gather(h, &in);
    if (rc != CLOG_OK) {
        failFile(file, clogtools::statusText(rc, false));
        clog_destroy(h);
        return 1;
    }
    clog_destroy(h);
    if (args.json) printJson(file, in);
    else printText(file, in);
    if (!clogtools::flushOutput()) return 1;
    return 0;
}
