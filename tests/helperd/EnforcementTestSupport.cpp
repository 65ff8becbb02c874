/*
 * Backs the enforcement tests with a settings store in a temporary folder, a record of logged
 * messages and a simulated pfctl. Messages given to Logger land in the live LogCapture; pfctl runs
 * reach FakePacketFilter::run through its handler, which turns command lines into reads and
 * changes of `enabled` and `rules`. The message list and the filter state each sit behind a mutex,
 * because tests drive the code from several threads. Both callbacks hold a bare `this`, so each
 * object must outlive the use of its callback.
 */
#include "EnforcementTestSupport.h"

#include "helperd/Logger.h"

#include <QFile>

TestConfiguration::TestConfiguration(const HelperDNSSettings &settings)
    : store(std::make_unique<ConfigurationManager>(m_dir.filePath(QStringLiteral("helper-config.json")), m_dir.path()))
{
    store->change([&](HelperSettings &stored) { stored.dnsSettings = settings; });
}

LogCapture::LogCapture()
{
    Logger::setLogFilePath(QStringLiteral("/dev/null"));
    Logger::setCapture([this](const QString &message) {
        QMutexLocker locker(&m_lock);
        m_messages << message;
    });
}

LogCapture::~LogCapture()
{
    // The capture callback points at this object, so it is taken off before the members go.
    Logger::setCapture({});
}

QStringList LogCapture::messages() const
{
    QMutexLocker locker(&m_lock);
    return m_messages;
}

QStringList LogCapture::startingWith(const QString &prefix) const
{
    QStringList found;
    // messages() hands back a copy and has released the lock by now, so the filtering holds up no
    // logging thread.
    for (const QString &message : messages()) {
        if (message.startsWith(prefix))
            found << message;
    }
    return found;
}

void LogCapture::clear()
{
    QMutexLocker locker(&m_lock);
    m_messages.clear();
}

ProcessResult FakePacketFilter::run(const QString &program, const QStringList &arguments)
{
    if (program != QStringLiteral("/sbin/pfctl"))
        return FakeProcessRunner::notStarted();
    QMutexLocker locker(&lock);
    QByteArray output = warnings;
    if (arguments == QStringList{"-s", "info"}) {
        output += enabled ? "Status: Enabled for 0 days 00:01:00           Debug: Urgent\n"
                          : "Status: Disabled                              Debug: Urgent\n";
    } else if (arguments == QStringList{"-e"}) {
        output += enabled ? "pfctl: pf already enabled\n" : "pf enabled\n";
        enabled = true;
    } else if (arguments.size() == 4 && arguments[0] == "-a" && arguments[2] == "-s") {
        output += rules.toUtf8();
    } else if (arguments.size() == 4 && arguments[0] == "-a" && arguments[2] == "-F") {
        rules.clear();
        output += "rules cleared\nnat cleared\n";
    } else if (arguments.size() == 4 && arguments[0] == "-a" && arguments[2] == "-f") {
        output += loadReply;
        QFile file(arguments[3]);
        // A set loadReply plays a rejected file: the rules loaded before stay in place.
        if (loadReply.isEmpty() && file.open(QIODevice::ReadOnly)) {
            rules.clear();
            for (const QString &line : QString::fromUtf8(file.readAll()).split('\n')) {
                if (line.startsWith("pass") || line.startsWith("block"))
                    rules += line + '\n';
            }
        }
    }
    return FakeProcessRunner::output(output);
}

FakeProcessRunner::Handler FakePacketFilter::handler()
{
    return [this](const QString &program, const QStringList &arguments) { return run(program, arguments); };
}
