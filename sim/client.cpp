// A client of the helper daemon's socket: one request, one reply, as the protocol frames them.
//   velquist-sim-client [--socket <path>] '<request JSON>'
// Prints the reply's bytes; exit status 0 when a reply came, 1 when none came, 2 on bad usage.
//   velquist-sim-client [--socket <path>] --hold <count>
// Opens <count> connections and sends nothing on them: prints "1" for each that connected and "0"
// for each that did not, then holds them until its standard input ends.
//   velquist-sim-client [--socket <path>] --flood <threads> <seconds> '<request JSON>'
// Sends the request from <threads> threads, one connection after another, for <seconds>: prints the
// number of replies and the number of those that said "success":true.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

int connectTo(const std::string &socketPath, bool quiet = false)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (!quiet)
            std::fprintf(stderr, "connect %s: %s\n", socketPath.c_str(), std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

// One exchange; the reply's length in `reply`, or 0 when none came.
ssize_t exchange(int fd, const std::string &request, char (&reply)[8192], bool quiet = false)
{
    // The daemon refuses an untrusted peer before it reads the request and may already have closed:
    // its refusal then waits in our receive buffer although the send failed.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()) && !quiet)
        std::fprintf(stderr, "send: %s\n", std::strerror(errno));
    const ssize_t received = ::recv(fd, reply, sizeof reply, 0);
    return received > 0 ? received : 0;
}

int flood(const std::string &socketPath, int threadCount, int seconds, const std::string &request)
{
    std::atomic<long> replies{0};
    std::atomic<long> successes{0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
        threads.emplace_back([&] {
            char reply[8192];
            while (std::chrono::steady_clock::now() < end) {
                const int fd = connectTo(socketPath, true);
                if (fd < 0)
                    continue;
                const ssize_t length = exchange(fd, request, reply, true);
                ::close(fd);
                if (length == 0)
                    continue;
                ++replies;
                if (std::string(reply, size_t(length)).find("\"success\":true") != std::string::npos)
                    ++successes;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    std::printf("%ld %ld\n", replies.load(), successes.load());
    return 0;
}

int hold(const std::string &socketPath, int count)
{
    for (int i = 0; i < count; ++i) {
        std::fputc(connectTo(socketPath) >= 0 ? '1' : '0', stdout);
        std::fflush(stdout);
    }
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string socketPath = "/var/run/velquist-helper.sock";
    int next = 1;
    if (argc >= 4 && std::strcmp(argv[1], "--socket") == 0) {
        socketPath = argv[2];
        next = 3;
    }
    if (argc == next + 2 && std::strcmp(argv[next], "--hold") == 0 && socketPath.size() < sizeof(sockaddr_un::sun_path))
        return hold(socketPath, std::atoi(argv[next + 1]));
    if (argc == next + 4 && std::strcmp(argv[next], "--flood") == 0 && socketPath.size() < sizeof(sockaddr_un::sun_path))
        return flood(socketPath, std::atoi(argv[next + 1]), std::atoi(argv[next + 2]), argv[next + 3]);
    if (argc != next + 1 || socketPath.size() >= sizeof(sockaddr_un::sun_path)) {
        std::fprintf(stderr, "usage: velquist-sim-client [--socket <path>] '<request JSON>' | --hold <count> | "
                             "--flood <threads> <seconds> '<request JSON>'\n");
        return 2;
    }
    const int fd = connectTo(socketPath);
    if (fd < 0)
        return 1;
    char reply[8192];
    const ssize_t received = exchange(fd, argv[next], reply);
    ::close(fd);
    if (received <= 0)
        return 1;
    std::fwrite(reply, 1, size_t(received), stdout);
    std::fputc('\n', stdout);
    return 0;
}
