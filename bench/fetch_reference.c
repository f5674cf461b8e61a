/* Two-thread download reference: libcurl receives and hashes each chunk
 * with OpenSSL EVP SHA-256 on the main thread and fills 256 KiB blocks; a
 * second thread writes the full blocks to the file; four blocks in all.
 * The fair baseline for an overlapped download. Prints the digest.
 *   fetch_reference URL FILE [CA_FILE] */
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The curl callback on the main thread copies each chunk into a ring of blocks, and the writer
   thread takes full blocks in the same order, so the file keeps the byte order of the stream. The
   full flag decides who owns a block: the receiver while it is 0, the writer while it is 1. When
   the whole ring is full the receiver waits, which caps buffered data at 1 MiB. After the transfer
   main hands over the last partial block, sets closed and joins the writer. */
enum { BLOCK = 256 * 1024, BLOCKS = 4 };

struct pipe_state {
    char* data[BLOCKS];
    size_t used[BLOCKS];
    int full[BLOCKS];
    int fill;  /* block being filled by the receiver */
    int drain; /* next block the writer takes */
    int closed;
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    int fd;
    EVP_MD_CTX* md;
};

/* Passes the filled block to the writer, then waits until the next one is free, so on return
   used[fill] is 0 and on_body can copy without holding the lock. */
static void hand_over(struct pipe_state* p) {
    pthread_mutex_lock(&p->mutex);
    p->full[p->fill] = 1;
    pthread_cond_broadcast(&p->changed);
    p->fill = (p->fill + 1) % BLOCKS;
    while (p->full[p->fill]) pthread_cond_wait(&p->changed, &p->mutex);
    pthread_mutex_unlock(&p->mutex);
}

static size_t on_body(char* data, size_t size, size_t n, void* user) {
    struct pipe_state* p = user;
    size_t len = size * n;
    EVP_DigestUpdate(p->md, data, len);
    while (len > 0) {
        size_t room = BLOCK - p->used[p->fill];
        /* A chunk may straddle blocks: with 250 KiB used and 16 KiB arriving, 6 KiB complete this
           block and 10 KiB start the next. */
        size_t take = len < room ? len : room;
        memcpy(p->data[p->fill] + p->used[p->fill], data, take);
        p->used[p->fill] += take;
        data += take;
        len -= take;
        if (p->used[p->fill] == BLOCK) hand_over(p);
    }
    return size * n;
}

static void* writer(void* arg) {
    struct pipe_state* p = arg;
    for (;;) {
        pthread_mutex_lock(&p->mutex);
        while (!p->full[p->drain] && !p->closed) pthread_cond_wait(&p->changed, &p->mutex);
        int have = p->full[p->drain];
        pthread_mutex_unlock(&p->mutex);
        /* Full blocks are still taken after closed is set, so the writer returns only once the
           ring is empty. */
        if (!have) return NULL;
        for (size_t done = 0; done < p->used[p->drain];) {
            ssize_t w = write(p->fd, p->data[p->drain] + done, p->used[p->drain] - done);
            /* Ends the whole process, because a receiver waiting for a free block would never be
               woken if only this thread stopped. */
            if (w <= 0) exit(1);
            done += (size_t)w;
        }
        pthread_mutex_lock(&p->mutex);
        /* Reset before the lock is released, because the receiver may start filling the block as
           soon as it sees full cleared. */
        p->used[p->drain] = 0;
        p->full[p->drain] = 0;
        pthread_cond_broadcast(&p->changed);
        pthread_mutex_unlock(&p->mutex);
        p->drain = (p->drain + 1) % BLOCKS;
    }
}

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s URL FILE [CA_FILE]\n", argv[0]);
        return 2;
    }
    struct pipe_state p;
    memset(&p, 0, sizeof p);
    for (int i = 0; i < BLOCKS; ++i) p.data[i] = malloc(BLOCK);
    pthread_mutex_init(&p.mutex, NULL);
    pthread_cond_init(&p.changed, NULL);
    p.fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    p.md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(p.md, EVP_sha256(), NULL);
    pthread_t thread;
    pthread_create(&thread, NULL, writer, &p);

    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, argv[1]);
    if (argc == 4) curl_easy_setopt(easy, CURLOPT_CAINFO, argv[3]);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &p);
    CURLcode rc = curl_easy_perform(easy);

    pthread_mutex_lock(&p.mutex);
    /* The last block and closed change under one lock, so the writer can't see closed and leave
       without the remainder. */
    if (p.used[p.fill] > 0) p.full[p.fill] = 1;
    p.closed = 1;
    pthread_cond_broadcast(&p.changed);
    pthread_mutex_unlock(&p.mutex);
    pthread_join(thread, NULL);
    close(p.fd);

    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(p.md, md, &len);
    for (unsigned int i = 0; i < len; ++i) printf("%02x", md[i]);
    printf("\n");
    return rc == CURLE_OK ? 0 : 1;
}
