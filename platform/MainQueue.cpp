/*
 * Hands work to the main thread through Qt's event loop, and background work to the global thread
 * pool. Main-thread work is posted to the application object, whose thread runs that loop.
 */
#include "MainQueue.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QThreadPool>

namespace MainQueue {

bool isMainThread()
{
    auto *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void async(std::function<void()> work, QObject *context)
{
    auto *app = QCoreApplication::instance();
    if (!app)
        return;
    if (context) {
        QPointer<QObject> guard(context);
        // The receiver is the application, not the context, so the guard is tested on the main
        // thread just before the work runs.
        QMetaObject::invokeMethod(
            app,
            [guard, work = std::move(work)] {
                if (guard)
                    work();
            },
            Qt::QueuedConnection);
    } else {
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
    }
}

void sync(const std::function<void()> &work)
{
    auto *app = QCoreApplication::instance();
    // A blocking queued call to one's own thread would deadlock, hence the direct call.
    if (!app || isMainThread()) {
        work();
        return;
    }
    QMetaObject::invokeMethod(app, work, Qt::BlockingQueuedConnection);
}

} // namespace MainQueue

namespace UtilityQueue {
void async(std::function<void()> work)
{
    QThreadPool::globalInstance()->start(std::move(work));
}
} // namespace UtilityQueue
