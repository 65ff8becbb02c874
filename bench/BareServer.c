/* The yardstick of the daemon's socket benchmark: a bare server of the daemon's shape and nothing
 * else. One thread accepts and hands each connection to a pool of threads; a pool thread reads the
 * peer's credentials, reads the request once, sends a fixed reply and closes. No log, no parsing.
 *
 *   bench_bare_server <socket path> <reply> <threads>
 *
 * Prints "ready" on standard output once it listens; runs until killed. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define WAITING_CAPACITY 4096

static const char *reply;
static size_t replyLength;

static int waiting[WAITING_CAPACITY];
static size_t waitingHead, waitingCount;
static pthread_mutex_t waitingLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t waitingWake = PTHREAD_COND_INITIALIZER;

static void *serve(void *unused)
{
    (void)unused;
    char request[8192];
    for (;;) {
        pthread_mutex_lock(&waitingLock);
        while (waitingCount == 0)
            pthread_cond_wait(&waitingWake, &waitingLock);
        const int client = waiting[waitingHead];
        waitingHead = (waitingHead + 1) % WAITING_CAPACITY;
        --waitingCount;
        pthread_mutex_unlock(&waitingLock);

        struct ucred peer;
        socklen_t peerLength = sizeof peer;
        if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) == 0
            && recv(client, request, sizeof request, 0) > 0)
            send(client, reply, replyLength, MSG_NOSIGNAL);
        close(client);
    }
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: bench_bare_server <socket path> <reply> <threads>\n");
        return 2;
    }
    reply = argv[2];
    replyLength = strlen(reply);
    const int threads = atoi(argv[3]);

    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (strlen(argv[1]) >= sizeof address.sun_path)
        return 2;
    strcpy(address.sun_path, argv[1]);
    unlink(argv[1]);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener, SOMAXCONN) != 0) {
        perror("bench_bare_server");
        return 1;
    }
    for (int i = 0; i < threads; ++i) {
        pthread_t thread;
        pthread_create(&thread, NULL, serve, NULL);
    }
    printf("ready\n");
    fflush(stdout);

    for (;;) {
        const int client = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        pthread_mutex_lock(&waitingLock);
        if (waitingCount == WAITING_CAPACITY) {
            pthread_mutex_unlock(&waitingLock);
            close(client);
            continue;
        }
        waiting[(waitingHead + waitingCount) % WAITING_CAPACITY] = client;
        ++waitingCount;
        pthread_cond_signal(&waitingWake);
        pthread_mutex_unlock(&waitingLock);
    }
}
