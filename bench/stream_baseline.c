/* Stream benchmark baseline: N threads, each a plain 256 KiB read/write
 * loop from the file to its own connection, then a half-close; with
 * "sendfile", each sends the file with sendfile(2) in 1 MiB calls instead,
 * what a C server that copies nothing does; with "sendfile-nb", the same
 * on a non-blocking socket in 8 MiB calls, waiting in poll(2) when it is
 * full, as an event-driven server sends. With RATE
 * (bytes per second), each stream is paced as the daemon paces one: on a
 * schedule of its own that an idle spell sets back at most 5 ms, sleeping to
 * its turn once it is more than 20 ms ahead, so that what pacing itself costs
 * on a machine can be told apart from what the daemon's pacer costs. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <sys/sendfile.h>
#endif
#include <time.h>
#include <unistd.h>

static const char* path;
static int port;
static double rate;
static int use_sendfile;
static int nonblocking;

static double seconds_now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* Sleeps until `bytes` may go; `next` is the stream's schedule. */
static void pace(double* next, size_t bytes) {
    const double catch_up = 0.005, slack = 0.020;
    const double now = seconds_now();
    if (*next < now - catch_up) *next = now - catch_up; /* no credit saved up while idle */
    const double start = *next;
    *next += (double)bytes / rate;
    if (start - now <= slack) return;
    const double wait = start - now;
    struct timespec d = {(time_t)wait, (long)((wait - (double)(time_t)wait) * 1e9)};
    while (nanosleep(&d, &d) != 0 && errno == EINTR) {
    }
}

static void* stream(void* unused) {
    (void)unused;
    static __thread char buffer[256 * 1024];
    int file = open(path, O_RDONLY);
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {0};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((unsigned short)port);
    if (connect(sock, (struct sockaddr*)&addr, sizeof addr) != 0) {
        perror("connect");
        exit(1);
    }
    ssize_t n;
    double next = seconds_now();
#if defined(__linux__)
    if (use_sendfile && nonblocking) {
        fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
        for (;;) {
            n = sendfile(sock, file, NULL, 8 << 20);
            if (n == 0) break;
            if (n > 0) continue;
            if (errno != EAGAIN) exit(1);
            struct pollfd p = {sock, POLLOUT, 0};
            if (poll(&p, 1, -1) < 0) exit(1);
        }
    } else if (use_sendfile) {
        while ((n = sendfile(sock, file, NULL, 1 << 20)) > 0) {
        }
        if (n < 0) exit(1);
    }
#endif
    while (!use_sendfile && (n = read(file, buffer, sizeof buffer)) > 0) {
        if (rate > 0) pace(&next, (size_t)n);
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(sock, buffer + done, (size_t)(n - done));
            if (w <= 0) exit(1);
            done += w;
        }
    }
    shutdown(sock, SHUT_WR);
    close(sock);
    close(file);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: %s FILE PORT STREAMS [RATE | sendfile | sendfile-nb]\n", argv[0]);
        return 2;
    }
    path = argv[1];
    port = atoi(argv[2]);
    int streams = atoi(argv[3]);
    nonblocking = argc == 5 && strcmp(argv[4], "sendfile-nb") == 0;
    use_sendfile = nonblocking || (argc == 5 && strcmp(argv[4], "sendfile") == 0);
#if !defined(__linux__)
    if (use_sendfile) {
        /* Never the read loop under the other's name. */
        fprintf(stderr, "%s: sendfile is measured on Linux only\n", argv[0]);
        return 2;
    }
#endif
    rate = argc == 5 && !use_sendfile ? atof(argv[4]) : 0;
    pthread_t* threads = calloc((size_t)streams, sizeof *threads);
    for (int i = 0; i < streams; ++i) pthread_create(&threads[i], NULL, stream, NULL);
    for (int i = 0; i < streams; ++i) pthread_join(threads[i], NULL);
    free(threads);
    return 0;
}
