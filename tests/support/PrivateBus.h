#pragma once

// A D-Bus daemon of the test's own, for the services a test offers and the calls it watches; it
// ends when the object goes.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class PrivateBus {
public:
    // With `servicesFolder`, the bus starts the services described there (D-Bus ".service" files)
    // when a call names them, as a session bus does at login. It knows no others: without a folder,
    // none at all, whatever the machine has installed in the standard service folders.
    explicit PrivateBus(const QString &servicesFolder = {})
    {
        // The configuration (tests/support/private-bus.conf) reads the folder "services" beside it.
        const QString services = m_configFolder.filePath(QStringLiteral("services"));
        const bool placed = servicesFolder.isEmpty() ? QDir().mkdir(services)
                                                     : QFile::link(QFileInfo(servicesFolder).absoluteFilePath(), services);
        const QString config = m_configFolder.filePath(QStringLiteral("bus.conf"));
        if (!placed || !QFile::copy(QStringLiteral(VELQUIST_PRIVATE_BUS_CONFIG), config))
            return;
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {"--nofork", "--print-address=1", QStringLiteral("--config-file=") + config});
        if (m_daemon.waitForReadyRead(10000))
            m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    }

    ~PrivateBus()
    {
        m_daemon.kill();
        m_daemon.waitForFinished();
    }

    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    // Empty when the daemon did not start.
    QString address() const { return m_address; }

private:
    QTemporaryDir m_configFolder;
    QProcess m_daemon;
    QString m_address;
};
