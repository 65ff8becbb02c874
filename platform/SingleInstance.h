#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QLocalSocket;

// One running copy of the application per user. The running copy holds a lock file and listens on
// a local socket, both in a folder that only the user can reach; a later start finds the lock
// taken, asks the running copy to come forward, and ends.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `folder`: where the lock and the socket live; `name`: their common base name.
    SingleInstance(const QString &folder, const QString &name, QObject *parent = nullptr);
    ~SingleInstance() override;

    // The user's private runtime folder; empty when it cannot be made.
    static QString defaultFolder();

    enum class Claim {
        primary,   // this process is the running copy
        secondary, // another copy runs; it has been asked to come forward (when it answered)
    };
    // Waits up to `waitMs` for a running copy to end before deciding: a copy that is on its way
    // out (handing over to the launch agent) does not count.
    Claim claim(int waitMs = 0);

Q_SIGNALS:
    // Another start asked this copy to come forward.
    void reopenRequested();

private:
    Claim runUnguarded();
    bool listen();
    void serve(QLocalSocket *socket);
    bool askRunningCopyToReopen();

    QString m_folder;
    QString m_socketPath;
    QLockFile m_lock;
    QLocalServer *m_server = nullptr;
};
