/*
 * Puts a runnable program at the application's path by mounting a tmpfs over the nearest folder
 * that exists on the way there and copying the socket client into it; the destructor detaches the
 * mount, and the copy goes with it.
 */
#include "InstalledApplication.h"

#include "velquist/BuildSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/mount.h>
#include <sys/stat.h>

InstalledApplication::InstalledApplication() : path(QString::fromUtf8(BuildSettings::applicationExecutablePath))
{
    const QFileInfo app(path);
    QDir existing = app.dir();
    while (!existing.exists())
        existing.setPath(QFileInfo(existing.path()).path());
    if (existing.isRoot()) {
        skipReason = QStringLiteral("no folder to mount over for ") + path;
        return;
    }
    m_mountPoint = QFile::encodeName(existing.path());
    if (::mount("velquist-app", m_mountPoint.constData(), "tmpfs", 0, "mode=0755") != 0) {
        // An empty mount point tells the destructor to detach nothing.
        m_mountPoint.clear();
        return;
    }
    installed = QDir().mkpath(app.path()) && QFile::copy(QStringLiteral(VELQUIST_SIM_CLIENT), path)
                && ::chmod(QFile::encodeName(path).constData(), 0755) == 0;
}

InstalledApplication::~InstalledApplication()
{
    if (!m_mountPoint.isEmpty())
        ::umount2(m_mountPoint.constData(), MNT_DETACH);
}
