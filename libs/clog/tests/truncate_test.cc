// A log file shortened by someone else while a handle holds it open, as an
// in-place truncation (": > log") or a copy-and-truncate rotation leaves it.
// No operation may crash the program that holds the handle: through the
// mapping every operation that touches the file answers CLOG_ERR_NOTCLOG,
// through the stream the reads past the new end fail. Nothing is written
// into the shortened file, and the handle still closes and serves again.
#include "testutil.h"

#include <functional>
#include <string>
#include <vector>

using namespace clogtest;

namespace {

constexpr uint32_t kSlots = 12, kLineSize = 40;

// One operation on the shortened log: its status, and whether it delivered
// anything (an out value written, a line handed over).
struct Op {
    const char *name;
    std::function<int(ClogObject *, bool *delivered)> run;
};

constexpr uint32_t kUntouched = 0xdeadbeef;

const std::vector<Op> &ops() {
    static const std::vector<Op> all = {
        {"first_abs_rec",
         [](ClogObject *h, bool *d) {
             uint32_t s = kUntouched;
             const int rc = clog_first_abs_rec(h, &s);
             *d = s != kUntouched;
             return rc;
         }},
        {"last_abs_rec",
         [](ClogObject *h, bool *d) {
             uint32_t s = kUntouched;
             const int rc = clog_last_abs_rec(h, &s);
             *d = s != kUntouched;
             return rc;
         }},
        {"first_rec",
         [](ClogObject *h, bool *d) {
             uint32_t s = kUntouched;
             const int rc = clog_first_rec(h, &s);
             *d = s != kUntouched;
             return rc;
         }},
        {"last_rec",
         [](ClogObject *h, bool *d) {
             uint32_t s = kUntouched;
             const int rc = clog_last_rec(h, &s);
             *d = s != kUntouched;
             return rc;
         }},
        {"slots_used",
         [](ClogObject *h, bool *d) {
             uint32_t n = kUntouched;
             const int rc = clog_get_slots_used(h, &n);
             *d = n != kUntouched;
             return rc;
         }},
        {"reset_recs",
         [](ClogObject *h, bool *d) {
             *d = false;
             return clog_reset_recs(h);
         }},
        {"write_rec",
         [](ClogObject *h, bool *d) {
             *d = false;
             return clog_write_rec(h, "written after the cut\nand a line long enough to take two slots of the log");
         }},
        {"read_abs_rec",
         [](ClogObject *h, bool *d) {
             char sentinel = 0;
             char *out = &sentinel;
             const int rc = clog_read_abs_rec(h, 15, &out);
             *d = out != &sentinel && out != nullptr;
             if (out != &sentinel) std::free(out);
             return rc;
         }},
        {"read_rec",
         [](ClogObject *h, bool *d) {
             char sentinel = 0;
             char *out = &sentinel;
             const int rc = clog_read_rec(h, 1, &out);
             *d = out != &sentinel && out != nullptr;
             if (out != &sentinel) std::free(out);
             return rc;
         }},
        {"read_range",
         [](ClogObject *h, bool *d) {
             std::vector<Delivered> got;
             const int rc = clog_read_range(h, 0, 100, collect, &got);
             *d = !got.empty();
             return rc;
         }},
    };
    return all;
}

bool isLookup(const std::string &name) { return name == "first_rec" || name == "last_rec"; }

// A wrapped log whose newest line lies in its second half.
void makeLog(const std::string &path) {
    Handle h;
    ASSERT_EQ(clog_new_file_nl(h, path.c_str(), kSlots, kLineSize), 0);
    for (int i = 0; i < 16 || h->lastSlot < kSlots / 2; ++i) {
        std::string line = "line " + std::to_string(i);
        if (i % 3 == 0) line += std::string(50, '=');
        ASSERT_EQ(clog_write_rec(h, line.c_str()), 0);
    }
    uint32_t used = 0;
    ASSERT_EQ(clog_get_slots_used(h, &used), 0);
    ASSERT_EQ(used, kSlots);
}

enum class Cut { ToZero, ToHalf, RegrownWithZeros };

const char *cutName(Cut c) {
    return c == Cut::ToZero ? "truncated to 0" : c == Cut::ToHalf ? "truncated to half" : "truncated, then zero-filled";
}

void shorten(const std::string &path, Cut c, off_t fullSize) {
    if (c == Cut::ToHalf) {
        ASSERT_EQ(truncate(path.c_str(), fullSize / 2), 0);
        return;
    }
    // As ": > log" does: the same file, emptied.
    writeFile(path, "");
    if (c == Cut::RegrownWithZeros) {
        ASSERT_EQ(truncate(path.c_str(), fullSize), 0);
    }
}

off_t sizeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

} // namespace

TEST(Truncated, NoOperationCrashesAndTheMappingAnswersNotALog) {
    for (Cut cut : {Cut::ToZero, Cut::ToHalf, Cut::RegrownWithZeros}) {
        for (int method : {2, 1}) {
            for (int mode : {1, 0}) {
                SCOPED_TRACE(std::string(cutName(cut)) + ", method " + std::to_string(method) + ", mode " +
                             std::to_string(mode));
                TempDir dir;
                const std::string path = dir.file("log");
                makeLog(path);
                const off_t full = sizeOf(path);
                Handle h;
                clog_setAccessMode(h, method);
                ASSERT_EQ(clog_open_file(h, path.c_str(), mode), 0);
                shorten(path, cut, full);
                const off_t shortened = sizeOf(path);

                for (const Op &op : ops()) {
                    SCOPED_TRACE(op.name);
                    bool delivered = false;
                    const int rc = op.run(h, &delivered);
                    if (std::string(op.name) == "write_rec" && mode != 1) {
                        EXPECT_EQ(rc, CLOG_ERR_WRITEPERM);
                    } else if (cut == Cut::RegrownWithZeros) {
                        // The file covers the slots again, but its header
                        // is gone: it is not the log the handle holds.
                        if (isLookup(op.name)) {
                            EXPECT_EQ(rc, 0);
                        } else {
                            EXPECT_EQ(rc, CLOG_ERR_NOTCLOG);
                        }
                        EXPECT_FALSE(delivered);
                    } else if (isLookup(op.name)) {
                        // These answer 0 whatever the lookup found, and
                        // write nothing when it failed.
                        EXPECT_EQ(rc, 0);
                        if (method == 2 || cut == Cut::ToZero) {
                            EXPECT_FALSE(delivered);
                        }
                    } else if (method == 2) {
                        EXPECT_EQ(rc, CLOG_ERR_NOTCLOG);
                        EXPECT_FALSE(delivered);
                    } else if (cut == Cut::ToZero) {
                        // Through the stream: reads past the end fail.
                        EXPECT_NE(rc, 0);
                        EXPECT_FALSE(delivered) << "bytes from beyond the end of the file";
                    }
                    EXPECT_EQ(h->lockDepth, 0);
                }
                // Nothing went into the shortened file (a zero-filled one may
                // take the append: it covers every slot).
                if (cut != Cut::RegrownWithZeros && !(method == 1 && cut == Cut::ToHalf)) {
                    EXPECT_EQ(sizeOf(path), shortened);
                }
                EXPECT_TRUE(otherProcessLocksAtOnce(path)) << "a record lock was left behind";

                // The file is no log any more; the handle closes and serves
                // the path again once it is a log again.
                if (cut != Cut::RegrownWithZeros) {
                    Handle other;
                    EXPECT_EQ(clog_open_file(other, path.c_str(), 0), CLOG_ERR_NOTCLOG);
                }
                clog_close_file(h);
                clog_setAccessMode(h, method);
                ASSERT_EQ(clog_new_file_nl(h, path.c_str(), kSlots, kLineSize), 0);
                ASSERT_EQ(clog_write_rec(h, "again"), 0);
                std::vector<Delivered> got;
                EXPECT_EQ(clog_read_range(h, 0, 10, collect, &got), 0);
                ASSERT_EQ(got.size(), 1u);
                EXPECT_EQ(got[0].text, "again");
            }
        }
    }
}
