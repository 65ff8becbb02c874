// Saves numbered values into a user-defaults file without end, from a given number on, and prints
// each number once its save has returned. The value saved under the key is the template with "%1"
// replaced by the number. The crash tests kill it at random moments and look at what the file kept.
#include "platform/UserDefaults.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: velquist-defaults-writer <file> <first number> <key> <template>\n");
        return 2;
    }
    UserDefaults defaults(QString::fromLocal8Bit(argv[1]));
    const QString key = QString::fromUtf8(argv[3]);
    const QByteArray valueTemplate(argv[4]);
    // A value no later save touches.
    defaults.set(QStringLiteral("showWindowAtAgentStart"), true);
    for (long long n = std::atoll(argv[2]);; ++n) {
        QByteArray value = valueTemplate;
        defaults.set(key, value.replace("%1", QByteArray::number(n)));
        std::printf("%lld\n", n);
        std::fflush(stdout);
    }
}
