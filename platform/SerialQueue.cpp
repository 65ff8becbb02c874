/*
 * Runs queued functions on one worker thread, which sleeps until an item arrives or the destructor
 * sets the stop flag. One mutex guards the items and both flags. Closing refuses new work and
 * swaps the waiting items for a last one; stopping lets the worker end once the items run out.
 */
#include "SerialQueue.h"

#include <pthread.h>

// The worker is the last member declared, so the mutex, the condition and the flags exist before
// its loop uses them.
SerialQueue::SerialQueue(const char *label) : m_label(label), m_worker([this] { loop(); }) {}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_worker.joinable())
        m_worker.join();
}

bool SerialQueue::async(std::function<void()> work)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed)
            return false;
        m_items.push_back(std::move(work));
    }
    m_wake.notify_one();
    return true;
}

void SerialQueue::close(std::function<void()> last)
{
    std::deque<std::function<void()>> dropped; // destroyed outside the lock
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed)
            return;
        m_closed = true;
        dropped.swap(m_items);
        m_items.push_back(std::move(last));
    }
    m_wake.notify_one();
}

void SerialQueue::sync(const std::function<void()> &work)
{
    std::mutex doneMutex;
    std::condition_variable doneWake;
    bool done = false;
    const bool queued = async([&] {
        work();
        std::lock_guard<std::mutex> lock(doneMutex);
        done = true;
        // Notified under the lock, so the waiter cannot return and destroy these locals while the
        // worker still uses them.
        doneWake.notify_all();
    });
    if (!queued)
        return;
    std::unique_lock<std::mutex> lock(doneMutex);
    doneWake.wait(lock, [&] { return done; });
}

bool SerialQueue::isCurrent() const
{
    return std::this_thread::get_id() == m_worker.get_id();
}

void SerialQueue::loop()
{
    // Linux refuses thread names longer than 15 characters, so the label is cut.
    pthread_setname_np(pthread_self(), std::string(m_label).substr(0, 15).c_str());
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_items.empty(); });
            // Empty here implies stopping, so queued items run first.
            if (m_items.empty())
                return;
            work = std::move(m_items.front());
            m_items.pop_front();
        }
        work();
    }
}
