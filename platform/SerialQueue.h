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

    void async(std::function<void()> work);
    // Queues `work` and waits until it ran. Never call it from the queue's own worker.
    void sync(const std::function<void()> &work);
    bool isCurrent() const;

private:
    void loop();

    const char *m_label;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_items;
    bool m_stopping = false;
    std::thread m_worker;
};
