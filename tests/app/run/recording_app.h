// Test helper: a flag another thread raises, and the recording application handle.
#pragma once

#include "support/recording_app.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

// A flag another thread raises, waited for with a deadline.
class Signal {
public:
    void raise()
    {
        {
            std::lock_guard lock(m_mutex);
            m_raised = true;
        }
        m_changed.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [this] { return m_raised; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_raised = false;
};
