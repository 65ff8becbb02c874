#pragma once

// A Unix-domain stream server on a path of the test's own that answers each connection from a
// script, and records what it read.

#include <QByteArray>
#include <QFile>
#include <QMutex>
#include <QString>

#include <atomic>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

class ScriptedSocketServer {
public:
    // Given the accepted connection; the server closes it afterwards.
    using Script = std::function<void(int connection, ScriptedSocketServer &server)>;

    explicit ScriptedSocketServer(QString path) : m_path(std::move(path)) {}
    ~ScriptedSocketServer() { stop(); }

    bool listen(Script script)
    {
        m_script = std::move(script);
        m_stopping = false;
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = addressOf(m_path);
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 16) != 0)
            return false;
        m_thread = std::thread([this] { serve(); });
        return true;
    }

    // Stops accepting; the socket file stays, as a daemon that died leaves it.
    void stop()
    {
        if (m_listener < 0)
            return;
        m_stopping = true;
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
        m_listener = -1;
    }

    // One read of what the client sent, recorded.
    QByteArray readRequest(int connection)
    {
        QByteArray buffer(65536, '\0');
        const ssize_t n = ::read(connection, buffer.data(), size_t(buffer.size()));
        buffer.truncate(n > 0 ? n : 0);
        QMutexLocker locker(&m_lock);
        m_requests.push_back(buffer);
        return buffer;
    }

    static void reply(int connection, const QByteArray &bytes)
    {
        (void)!::send(connection, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
    }

    std::vector<QByteArray> requests() const
    {
        QMutexLocker locker(&m_lock);
        return m_requests;
    }

    static sockaddr_un addressOf(const QString &path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        return address;
    }

private:
    void serve()
    {
        while (!m_stopping) {
            const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                return;
            m_script(connection, *this);
            ::close(connection);
        }
    }

    QString m_path;
    Script m_script;
    int m_listener = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
    mutable QMutex m_lock;
    std::vector<QByteArray> m_requests;
};
