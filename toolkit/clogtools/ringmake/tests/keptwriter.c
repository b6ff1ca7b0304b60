/* A program embedding the library that writes to a log, for the tests of
 * the commands that replace logs: "kept" appends by the reopening policy
 * (clog_write_kept), "plain" by clog_write_rec alone. It appends "before",
 * says "ready", then appends each line of standard input and answers each
 * with the status. */
#include "clog.h"

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    const int kept = strcmp(argv[1], "kept") == 0;
    ClogObject *h = clog_create();
    if (!h || clog_open_file(h, argv[2], 1) != CLOG_OK) return 1;
    clog_keep keep;
    clog_keep_init(&keep, -1, -1);
    char line[256] = "before";
    for (int first = 1;; first = 0) {
        const int rc = kept ? clog_write_kept(h, &keep, line, NULL) : clog_write_rec(h, line);
        if (first) printf("ready\n");
        else printf("%d\n", rc);
        fflush(stdout);
        if (!fgets(line, sizeof line, stdin)) break;
        line[strcspn(line, "\n")] = '\0';
    }
    clog_destroy(h);
    return 0;
}
