#pragma once

#include <QByteArray>
#include <QString>

// A copy of the socket client (velquist-sim-client) where the application is installed, on a tmpfs
// that hides the real folder inside this namespace only, for as long as the object lives. Only root
// inside the simulation can make it.
struct InstalledApplication {
    InstalledApplication();
    ~InstalledApplication();
    InstalledApplication(const InstalledApplication &) = delete;
    InstalledApplication &operator=(const InstalledApplication &) = delete;

    const QString path;
    QString skipReason; // why this machine cannot, when it cannot
    bool installed = false;

private:
    QByteArray m_mountPoint;
};
