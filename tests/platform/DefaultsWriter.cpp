// Saves numbered values into a user-defaults file without end, from a given number on, and prints
// each number once its save has returned. The crash tests kill it at random moments and look at
// what the file kept.
#include "platform/UserDefaults.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: velquist-defaults-writer <file> <first number>\n");
        return 2;
    }
    UserDefaults defaults(QString::fromLocal8Bit(argv[1]));
    // A value no later save touches, and a record about the size of the device record.
    defaults.set(QStringLiteral("showWindowAtAgentStart"), true);
    const QByteArray filler(1500, 'x');
    for (long long n = std::atoll(argv[2]);; ++n) {
        defaults.set(QStringLiteral("com.velquist.deviceInfo"), QByteArray::number(n) + ' ' + filler);
        std::printf("%lld\n", n);
        std::fflush(stdout);
    }
}
