#include "SingleInstance.h"

#include "Diagnostics.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace {

const QByteArray reopenRequest = "reopen\n";
const QByteArray acknowledgement = "ok\n";
// A request is one short line; anything longer is not ours.
constexpr qint64 maxRequestBytes = 64;
constexpr int connectPatienceMs = 2000;
constexpr int answerPatienceMs = 5000;

} // namespace

SingleInstance::SingleInstance(const QString &folder, const QString &name, QObject *parent)
    : QObject(parent)
    , m_folder(folder)
    , m_socketPath(QDir(folder).filePath(name + QStringLiteral(".sock")))
    , m_lock(QDir(folder).filePath(name + QStringLiteral(".lock")))
{
    QDir().mkpath(folder);
    // A lock is stale only when its process is gone, never because of its age.
    m_lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

SingleInstance::Claim SingleInstance::claim(int waitMs)
{
    // Without a private folder the lock would land in the working folder, where a copy started
    // from elsewhere never sees it.
    if (m_folder.isEmpty())
        return runUnguarded();
    if (m_lock.tryLock(waitMs)) {
        if (!listen())
            Diagnostics::line(QStringLiteral("Could not listen for reopen requests at ") + m_socketPath);
        return Claim::primary;
    }
    if (m_lock.error() != QLockFile::LockFailedError)
        return runUnguarded();
    if (!askRunningCopyToReopen())
        Diagnostics::line(QStringLiteral("Velquist Child is already running but did not answer"));
    return Claim::secondary;
}

SingleInstance::Claim SingleInstance::runUnguarded()
{
    // The folder cannot hold a lock at all: running unguarded beats not running.
    Diagnostics::line(QStringLiteral("Could not take the single-instance lock in \"") + m_folder
                      + QStringLiteral("\""));
    return Claim::primary;
}

bool SingleInstance::listen()
{
    // We hold the lock, so a socket file left here belongs to a copy that has ended.
    QLocalServer::removeServer(m_socketPath);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection())
            serve(socket);
    });
    return m_server->listen(m_socketPath);
}

void SingleInstance::serve(QLocalSocket *socket)
{
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        if (!socket->canReadLine()) {
            if (socket->bytesAvailable() > maxRequestBytes)
                socket->abort();
            return;
        }
        const QByteArray request = socket->readLine(maxRequestBytes);
        if (request != reopenRequest) {
            socket->abort();
            return;
        }
        socket->write(acknowledgement);
        socket->flush();
        socket->disconnectFromServer();
        Q_EMIT reopenRequested();
    });
}

bool SingleInstance::askRunningCopyToReopen()
{
    QLocalSocket socket;
    QElapsedTimer waited;
    waited.start();
    // The running copy takes the lock a moment before it listens.
    for (;;) {
        socket.connectToServer(m_socketPath);
        if (socket.waitForConnected(connectPatienceMs))
            break;
        if (waited.elapsed() >= connectPatienceMs)
            return false;
        QThread::msleep(50);
    }
    socket.write(reopenRequest);
    if (!socket.waitForBytesWritten(answerPatienceMs))
        return false;
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(answerPatienceMs))
            return false;
    }
    return socket.readLine(maxRequestBytes) == acknowledgement;
}
