/* Single-pass download baseline: libcurl on one thread, each chunk hashed
 * with OpenSSL EVP SHA-256 and then written to the file. Prints the digest. */
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <unistd.h>

/* libcurl calls on_body on the calling thread for each received chunk, and the sink passed as user
   data carries the digest state and output descriptor from call to call. Hashing and writing
   happen inside the callback, so receiving waits for both. main finishes the digest after the
   transfer and exits 0 only when curl reports success. */
struct sink {
    int fd;
    EVP_MD_CTX* md;
};

static size_t on_body(char* data, size_t size, size_t n, void* user) {
    struct sink* s = user;
    size_t len = size * n, done = 0;
    EVP_DigestUpdate(s->md, data, len);
    while (done < len) {
        ssize_t w = write(s->fd, data + done, len - done);
        /* Returning 0 for a non-empty chunk makes curl abort the transfer, so a failed write ends
           in exit status 1. */
        if (w <= 0) return 0;
        done += (size_t)w;
    }
    return len;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s URL FILE\n", argv[0]);
        return 2;
    }
    struct sink s = {open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666), EVP_MD_CTX_new()};
    EVP_DigestInit_ex(s.md, EVP_sha256(), NULL);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, argv[1]);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &s);
    CURLcode rc = curl_easy_perform(easy);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(s.md, md, &len);
    for (unsigned int i = 0; i < len; ++i) printf("%02x", md[i]);
    printf("\n");
    close(s.fd);
    return rc == CURLE_OK ? 0 : 1;
}
