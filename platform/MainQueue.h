#pragma once

#include <QObject>
#include <functional>

// The application's main queue: the Qt event loop of the main thread.
namespace MainQueue {

// True on the thread that owns QCoreApplication.
bool isMainThread();

// Runs `work` later on the main thread. When `context` is given and is destroyed before the turn
// comes, the work is dropped: callbacks hold their owner weakly.
void async(std::function<void()> work, QObject *context = nullptr);

// Runs `work` on the main thread and returns after it ran; runs it at once when already there.
// Never call it while holding a lock that the main thread may take.
void sync(const std::function<void()> &work);

} // namespace MainQueue

// Work on a global queue of utility priority (QThreadPool::globalInstance()).
namespace UtilityQueue {
void async(std::function<void()> work);
}
