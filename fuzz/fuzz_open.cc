// Turns its input into a file and opens it in both modes through both storage
// methods: the lookups, reads of a spread of numbers, a range, and in mode 1
// a few appends. Whatever the bytes, nothing may crash, hang or leak, and an
// open that succeeds must have installed slots that lie inside the file.
#include "handle.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string path;
volatile size_t sink;

void removeFile() { unlink(path.c_str()); }

void writeInput(const uint8_t *data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    for (size_t off = 0; off < size;) {
        const ssize_t n = write(fd, data + off, size - off);
        if (n <= 0) std::abort();
        off += size_t(n);
    }
    close(fd);
}

// Reads every byte handed over, so that the sanitizers see each of them.
int touch(void *, uint32_t seq, const char *text, size_t len, int flags) {
    size_t sum = seq + unsigned(flags);
    for (size_t i = 0; i < len; ++i) sum += static_cast<unsigned char>(text[i]);
    sink = sum;
    return 0;
}

void take(char *out) {
    if (!out) return;
    sink = std::strlen(out); // NUL-terminated inside its allocation
    std::free(out);
}

void readAbs(ClogObject *h, uint32_t seq) {
    char *out = nullptr;
    clog_read_abs_rec(h, seq, &out);
    take(out);
}

// The slots an open installs lie inside the file.
void checkGeometry(ClogObject *h, size_t fileSize) {
    const uint64_t N = clog_get_num_lines(h), L = clog_get_slot_length(h);
    const int form = clog_get_form(h);
    if (N == 0 || (form != 0 && form != 1)) __builtin_trap();
    if (L < (form == 1 ? 17u : 9u)) __builtin_trap();
    if ((form == 1 ? 85 : 12) + N * L > fileSize) __builtin_trap();
}

void exercise(ClogObject *h, int mode, const uint8_t *data, size_t size) {
    uint32_t first = 0, last = 0, rel = 0, used = 0;
    clog_first_abs_rec(h, &first);
    clog_last_abs_rec(h, &last);
    clog_first_rec(h, &rel);
    clog_last_rec(h, &rel);
    clog_get_slots_used(h, &used);
    sink = clog_get_line_length(h) + clog_get_createtime(h);

    uint32_t fromInput = 0;
    if (size >= 4) std::memcpy(&fromInput, data + size - 4, 4);
    const uint32_t span = last - first;
    const uint32_t probes[] = {first,    last,           first - 1,   last + 1, first + span / 2, first + span / 3,
                               last - 1, 0,              0xffffffffu, first + 0x80000000u,         fromInput};
    for (uint32_t seq : probes) readAbs(h, seq);
    for (uint32_t r : {0u, 1u, rel, rel + 1}) {
        char *out = nullptr;
        clog_read_rec(h, r, &out);
        take(out);
    }
    clog_read_range(h, first - 2, 16, touch, nullptr);
    clog_read_range(h, fromInput, 8, touch, nullptr);
    clog_reset_recs(h);

    if (mode == 1) {
        clog_write_rec(h, "fuzz");
        clog_write_rec(h, "a line long enough to take more than one slot in most of the logs made here\nnext\n\nlast");
        // A line from the input itself, cut at its first NUL.
        std::string line(reinterpret_cast<const char *>(data), size < 300 ? size : 300);
        clog_write_rec(h, line.c_str());
        clog_last_abs_rec(h, &last);
        readAbs(h, last);
        clog_read_range(h, last - 3, 5, touch, nullptr);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // A file in memory where there is one: the harness rewrites it for every
    // input.
    const char *dir = std::getenv("TMPDIR");
    struct stat st;
    if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0) dir = "/dev/shm";
    path = std::string(dir && *dir ? dir : "/tmp") + "/clog_fuzz_open." + std::to_string(getpid());
    std::atexit(removeFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    for (int method : {2, 1}) {
        for (int mode : {0, 1}) {
            writeInput(data, size);
            ClogObject *h = clog_create();
            if (!h) std::abort();
            clog_setAccessMode(h, method);
            if (clog_open_file(h, path.c_str(), mode) == 0) {
                checkGeometry(h, size);
                exercise(h, mode, data, size);
            }
            clog_close_file(h);
            clog_destroy(h);
        }
    }
    return 0;
}
