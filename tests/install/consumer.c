/*
 * Round-trips one line through a new log, exiting 0 on a match.
 */
#include <clog.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    ClogObject *h = clog_create();
    char *line = NULL;
    int ok;
    if (!h || argc < 2) return 1;
    /* The first line gets number 0 and reads back with a newline added. */
    ok = clog_new_file_nl(h, argv[1], 4, 40) == CLOG_OK && clog_write_rec(h, "installed") == CLOG_OK &&
         clog_read_abs_rec(h, 0, &line) == CLOG_OK && strcmp(line, "installed\n") == 0;
    clog_destroy(h);
    printf("%s\n", ok ? "consumer ok" : "consumer failed");
    return ok ? 0 : 1;
}
