#pragma once

// A folder made read-only for as long as the object lives, as a read-only or full home folder is
// to the application. Permission bits do not stop root, so it is a read-only bind mount of the
// folder on itself: the test runs as root in a private mount namespace (sim/run-in-sim), where the
// mount reaches nothing outside.

#include <QFile>
#include <QString>

#include <sys/mount.h>

class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const QString &folder) : m_path(QFile::encodeName(folder))
    {
        m_active = ::mount(m_path.constData(), m_path.constData(), nullptr, MS_BIND, nullptr) == 0;
        if (m_active &&
            ::mount(nullptr, m_path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            ::umount2(m_path.constData(), MNT_DETACH);
            m_active = false;
        }
    }
    ~ReadOnlyFolder()
    {
        if (m_active)
            ::umount2(m_path.constData(), MNT_DETACH);
    }
    ReadOnlyFolder(const ReadOnlyFolder &) = delete;
    ReadOnlyFolder &operator=(const ReadOnlyFolder &) = delete;

    bool active() const { return m_active; }

private:
    QByteArray m_path;
    bool m_active = false;
};
