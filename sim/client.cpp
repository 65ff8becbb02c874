// A client of the helper daemon's socket: one request, one reply, as the protocol frames them.
//   velquist-sim-client [--socket <path>] '<request JSON>'
// Prints the reply's bytes; exit status 0 when a reply came, 1 when none came, 2 on bad usage.
//   velquist-sim-client [--socket <path>] --hold <count>
// Opens <count> connections and sends nothing on them: prints "1" for each that connected and "0"
// for each that did not, then holds them until its standard input ends.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

int connectTo(const std::string &socketPath)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "connect %s: %s\n", socketPath.c_str(), std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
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
    if (argc != next + 1 || socketPath.size() >= sizeof(sockaddr_un::sun_path)) {
        std::fprintf(stderr, "usage: velquist-sim-client [--socket <path>] '<request JSON>' | --hold <count>\n");
        return 2;
    }
    const int fd = connectTo(socketPath);
    if (fd < 0)
        return 1;
    const std::string request = argv[next];
    // The daemon refuses an untrusted peer before it reads the request and may already have closed:
    // its refusal then waits in our receive buffer although the send failed.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        std::fprintf(stderr, "send: %s\n", std::strerror(errno));
    char reply[8192];
    const ssize_t received = ::recv(fd, reply, sizeof reply, 0);
    ::close(fd);
    if (received <= 0)
        return 1;
    std::fwrite(reply, 1, size_t(received), stdout);
    std::fputc('\n', stdout);
    return 0;
}
