/* Sends messages through glibc's syslog(3), which writes to /dev/log only.
 * To reach a daemon's socket in a scratch folder, the program enters a
 * private mount namespace and binds that folder over /dev, so the socket
 * DIR/log is /dev/log for it alone.
 *
 *   syslog_client DIR TAG COUNT
 *
 * sends COUNT messages "message N of TAG" (N from 1) at local4.err with the
 * process id, then one at local4.info without it. Exit status 77 when the
 * namespace cannot be had (not root, or no namespaces here). */
#define _GNU_SOURCE
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <syslog.h>

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: syslog_client DIR TAG COUNT\n");
        return 2;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
        mount(argv[1], "/dev", NULL, MS_BIND, NULL) != 0) {
        perror("syslog_client: private /dev");
        return 77;
    }
    const long count = strtol(argv[3], NULL, 10);
    openlog(argv[2], LOG_PID | LOG_NDELAY, LOG_LOCAL4);
    for (long i = 1; i <= count; ++i) syslog(LOG_ERR, "message %ld of %s", i, argv[2]);
    closelog();
    openlog(argv[2], LOG_NDELAY, LOG_LOCAL4);
    syslog(LOG_INFO, "done, no pid");
    closelog();
    return 0;
}
