#pragma once

// The waiting form of a device event: sent from a thread of its own with its own network access
// manager, so that its caller can block (the main thread at application stop) without the main
// thread's event loop ever being needed for the reply.

#include <QByteArray>
#include <QThread>

class QNetworkAccessManager;
class QNetworkRequest;

class BlockingEventSender {
public:
    BlockingEventSender();
    ~BlockingEventSender();
    BlockingEventSender(const BlockingEventSender &) = delete;
    BlockingEventSender &operator=(const BlockingEventSender &) = delete;

    // Posts `body` and returns once the reply came or `timeoutMs` passed, whichever is first. The
    // outcome is not looked at.
    void post(const QNetworkRequest &request, const QByteArray &body, int timeoutMs, qint64 maxReplyBytes);

private:
    QThread m_thread;
    QObject *m_context; // lives on m_thread; deleted when it finishes
    QNetworkAccessManager *m_manager = nullptr; // touched only on m_thread
};
