#pragma once

// A D-Bus daemon of the test's own, for the services a test offers and the calls it watches; it
// ends when the object goes.

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class PrivateBus {
public:
    // With `servicesFolder`, the bus starts the services described there (D-Bus ".service" files)
    // when a call names them, as a session bus does at login, and knows no others.
    explicit PrivateBus(const QString &servicesFolder = {})
    {
        QStringList arguments{"--nofork", "--print-address=1"};
        if (servicesFolder.isEmpty()) {
            arguments << "--session";
        } else {
            QFile config(m_configFolder.filePath(QStringLiteral("bus.conf")));
            if (!config.open(QIODevice::WriteOnly))
                return;
            config.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
                         "<servicedir>"
                         + servicesFolder.toHtmlEscaped().toUtf8()
                         + "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
            config.close();
            arguments << QStringLiteral("--config-file=") + config.fileName();
        }
        m_daemon.start(QStringLiteral("dbus-daemon"), arguments);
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
