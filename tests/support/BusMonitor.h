#pragma once

// A watch over the calls that the bus at an address carries (dbus-monitor): what shows from
// outside that a program took an answer, such as the match rule it adds for the object it was
// told about. What it saw is kept for a failing test to show.

#include <QProcess>
#include <QString>
#include <QTest>

class BusMonitor {
public:
    // Watches the calls that match `rule` (a D-Bus match rule) from now on; started() tells
    // whether the watch is in place.
    BusMonitor(const QString &address, const QString &rule)
    {
        m_monitor.setProcessChannelMode(QProcess::MergedChannels);
        m_monitor.start(QStringLiteral("dbus-monitor"), {QStringLiteral("--address"), address, rule});
        // It announces itself with the signals of its own name's loss once the bus has made it a
        // monitor; from then on every matching call is seen.
        m_started = m_monitor.waitForStarted(10000)
            && QTest::qWaitFor([this] { return m_monitor.state() != QProcess::Running || seen().contains("NameLost"); }, 10000)
            && m_monitor.state() == QProcess::Running;
    }

    ~BusMonitor()
    {
        m_monitor.kill();
        m_monitor.waitForFinished(10000);
    }

    BusMonitor(const BusMonitor &) = delete;
    BusMonitor &operator=(const BusMonitor &) = delete;

    bool started() const { return m_started; }

    // Everything it has printed so far.
    QByteArray seen()
    {
        m_seen += m_monitor.readAll();
        return m_seen;
    }

private:
    QProcess m_monitor;
    QByteArray m_seen;
    bool m_started = false;
};
