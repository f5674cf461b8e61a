/* Stream benchmark baseline: N threads, each a plain 256 KiB read/write
 * loop from the file to its own connection, then a half-close. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

/* Set by main before it creates the threads and only read afterwards, so the threads share path
   and port without a lock. */
static const char* path;
static int port;

static void* stream(void* unused) {
    (void)unused;
    /* Thread-local, so each stream has its own buffer and 256 KiB stays off the stack. */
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
    while ((n = read(file, buffer, sizeof buffer)) > 0) {
        /* A write may take only part of the data: if 100000 of 262144 bytes go out, the next write
           sends the remaining 162144 from offset 100000. */
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(sock, buffer + done, (size_t)(n - done));
            if (w <= 0) exit(1);
            done += w;
        }
    }
    /* Signals end of data to the receiver once the bytes already written have been sent. */
    shutdown(sock, SHUT_WR);
    close(sock);
    close(file);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s FILE PORT STREAMS\n", argv[0]);
        return 2;
    }
    path = argv[1];
    port = atoi(argv[2]);
    int streams = atoi(argv[3]);
    pthread_t* threads = calloc((size_t)streams, sizeof *threads);
    for (int i = 0; i < streams; ++i) pthread_create(&threads[i], NULL, stream, NULL);
    /* Waits for every stream, so the process's run time covers them all. */
    for (int i = 0; i < streams; ++i) pthread_join(threads[i], NULL);
    free(threads);
    return 0;
}
