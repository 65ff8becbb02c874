/*
 * Posts a request from a worker thread while the caller waits on a semaphore. The constructor
 * starts that thread with a context object on it, post queues its work to that object, and the
 * destructor stops and joins the thread.
 */
#include "core/BlockingEventSender.h"

#include "core/ReplyLimit.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSemaphore>

#include <memory>

BlockingEventSender::BlockingEventSender() : m_context(new QObject)
{
    m_context->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
    m_thread.setObjectName(QStringLiteral("sendEventSync"));
    m_thread.start();
}

BlockingEventSender::~BlockingEventSender()
{
    m_thread.quit();
    m_thread.wait();
}

void BlockingEventSender::post(const QNetworkRequest &request, const QByteArray &body, int timeoutMs,
                               qint64 maxReplyBytes)
{
    // Shared, because the caller may time out and return before the reply finishes; the late
    // release then still has a live semaphore.
    auto done = std::make_shared<QSemaphore>();
    QMetaObject::invokeMethod(
        m_context,
        [this, request, body, timeoutMs, maxReplyBytes, done] {
            // Made here and not in the constructor, since a child object must be created on its
            // parent's thread.
            if (!m_manager)
                m_manager = new QNetworkAccessManager(m_context);
            QNetworkRequest bounded = request;
            bounded.setTransferTimeout(timeoutMs);
            QNetworkReply *reply = m_manager->post(bounded, body);
            ReplyLimit::apply(reply, timeoutMs, maxReplyBytes);
            QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done] {
                done->release();
                reply->deleteLater();
            });
        },
        Qt::QueuedConnection);
    done->tryAcquire(1, timeoutMs);
}
