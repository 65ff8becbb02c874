#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// A serial queue: one worker thread runs its work items one at a time, first in, first out.
class SerialQueue {
public:
    explicit SerialQueue(const char *label);
    ~SerialQueue(); // finishes the items already queued, then joins the worker
    SerialQueue(const SerialQueue &) = delete;
    SerialQueue &operator=(const SerialQueue &) = delete;

    // False, and `work` is dropped, once the queue is closed.
    bool async(std::function<void()> work);
    // Queues `work` and waits until it ran (returns at once when closed). Never call it from the
    // queue's own worker.
    void sync(const std::function<void()> &work);
    // Takes no more work and drops what waits; `last` runs on the worker once the item running now
    // (if any) has ended. Returns without waiting for it.
    void close(std::function<void()> last);
    bool isCurrent() const;

private:
    void loop();

    const char *m_label;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_items;
    bool m_stopping = false;
    bool m_closed = false;
    std::thread m_worker;
};
