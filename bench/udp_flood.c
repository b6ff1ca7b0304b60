/* Sends syslog datagrams to 127.0.0.1:PORT as fast as the loopback takes
 * them, from SENDERS processes of COUNT datagrams each, and prints the
 * offered rate (datagrams a second over all senders). Each message carries
 * "flood S N" (sender, number), so that what was stored can be counted. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kBurst = 64, kLen = 96 };

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static int send_all(int port, long count, int sender) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return 1;
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((unsigned short)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&to, sizeof to) != 0) return 1;
    static char text[kBurst][kLen];
    struct mmsghdr msgs[kBurst];
    struct iovec iov[kBurst];
    for (long n = 0; n < count;) {
        int k = 0;
        for (; k < kBurst && n + k < count; ++k) {
            const int len = snprintf(text[k], kLen, "<13>Jan  3 22:00:00 benchhost app[42]: flood %d %ld padding to eighty", sender, n + k);
            iov[k].iov_base = text[k];
            iov[k].iov_len = (size_t)len;
            memset(&msgs[k], 0, sizeof msgs[k]);
            msgs[k].msg_hdr.msg_iov = &iov[k];
            msgs[k].msg_hdr.msg_iovlen = 1;
        }
        const int sent = sendmmsg(fd, msgs, (unsigned)k, 0);
        if (sent < 0) continue; /* ECONNREFUSED from an earlier datagram: go on */
        n += sent;
    }
    close(fd);
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: udp_flood PORT COUNT SENDERS\n");
        return 2;
    }
    const int port = atoi(argv[1]), senders = atoi(argv[3]);
    const long count = atol(argv[2]);
    const double start = now();
    for (int s = 0; s < senders; ++s) {
        const pid_t pid = fork();
        if (pid == 0) _exit(send_all(port, count, s));
    }
    int fails = 0, st;
    while (wait(&st) > 0) fails += !(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    const double secs = now() - start;
    printf("%.0f\n", (double)count * senders / secs);
    return fails != 0;
}
