/* The C interface in a few lines: create a log, append, read every line
 * back, oldest first. Run: hello [LOG] (default hello.log). */
#include "clog.h"

#include <stdio.h>
#include <stdlib.h>

static int print_line(void *ctx, uint32_t seq, const char *text, size_t len, int flags) {
    (void)ctx;
    printf("%u %.*s%s\n", seq, (int)len, text, (flags & CLOG_LINE_CUT) ? " (cut)" : "");
    return 0;
}

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "hello.log";
    ClogObject *log = clog_create();
    if (log == NULL) return 1;
    int rc = clog_new_file_nl(log, path, 100, 80); /* 100 lines of up to 80 bytes */
    if (rc == CLOG_OK) rc = clog_write_rec(log, "hello from C\na second line");
    uint32_t oldest = 0;
    if (rc == CLOG_OK) rc = clog_first_abs_rec(log, &oldest);
    if (rc == CLOG_OK) rc = clog_read_range(log, oldest, 100, print_line, NULL);
    if (rc != CLOG_OK) fprintf(stderr, "hello: %s: %s\n", path, clog_error_str(rc));
    clog_destroy(log);
    return rc == CLOG_OK ? 0 : 1;
}
