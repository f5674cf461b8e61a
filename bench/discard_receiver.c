/* A pool stand-in for the stream benchmark: accepts connections on a
 * loopback port and reads each to its end, discarding the bytes. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

/* Each accepted connection gets its own detached thread, which reads until the peer closes or read
   fails and then closes the socket, while main goes straight back to accept. */
static void* drain(void* arg) {
    int fd = (int)(intptr_t)arg;
    /* One buffer per thread, so connections draining at the same time don't write into each
       other's. */
    static __thread char buffer[256 * 1024];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr = {0};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((unsigned short)atoi(argv[1]));
    if (bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(listener, 128) != 0) {
        perror("listen");
        return 1;
    }
    for (;;) {
        int fd = accept(listener, NULL, NULL);
        if (fd < 0) continue;
        pthread_t thread;
        /* The descriptor itself is carried in the pointer, so no thread reads a variable that the
           next accept overwrites. */
        pthread_create(&thread, NULL, drain, (void*)(intptr_t)fd);
        pthread_detach(thread);
    }
}
