/* Built as C99 with warnings as errors: proves that clog.h is clean C, and
 * that a C program links the shared library and works through it. */
#include "clog.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A failed check only adds to this count and the run goes on; main turns a nonzero count into exit
   status 1. */
static int fails = 0;

/* The condition is evaluated exactly once, so calls with side effects can stand inside it. */
#define CHECK(cond)                                                            \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,  \
                    #cond);                                                    \
            ++fails;                                                           \
        }                                                                      \
    } while (0)

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "c_api.log";
    ClogObject *h = clog_create();
    uint32_t seq = 99;
    char *line = NULL;

    CHECK(h != NULL);
    CHECK(clog_new_file_nl(h, path, 10, 20) == CLOG_OK);
    CHECK(clog_get_line_length(h) == 20);
    /* Since seq starts at 99, finding 0 proves that the call stores a number even when it answers
       CLOG_NOLINES. */
    CHECK(clog_first_abs_rec(h, &seq) == CLOG_NOLINES && seq == 0);
    /* The newline splits the buffer into two records, numbered 0 and 1, so the newest is 1. */
    CHECK(clog_write_rec(h, "first line\nsecond line") == CLOG_OK);
    CHECK(clog_last_abs_rec(h, &seq) == CLOG_OK && seq == 1);
    clog_close_file(h);

    /* Reopened with 0, the handle can read but not append, which the refused write below depends
       on. */
    CHECK(clog_open_file(h, path, 0) == CLOG_OK);
    CHECK(clog_read_abs_rec(h, 1, &line) == CLOG_OK);
    CHECK(line != NULL && strcmp(line, "second line\n") == 0);
    /* The caller owns the returned text and must free it. */
    free(line);
    CHECK(clog_write_rec(h, "refused") == CLOG_ERR_WRITEPERM);
    CHECK(strcmp(clog_error_str(CLOG_ERR_WRITEPERM), "Write permission denied.") == 0);
    clog_destroy(h);
    remove(path);

    if (fails) return 1;
    printf("c_api: all checks passed\n");
    return 0;
}
