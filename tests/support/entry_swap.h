// Races a path check against its use: two entries of one file system, typically a real folder and a link to a
// decoy folder elsewhere, trade places in one atomic step (renameat2 with RENAME_EXCHANGE), either once, from a
// write-step hook at the moment a test chooses, or again and again in a thread of the test while the code under
// test runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <stdio.h>
#include <thread>

namespace test_support {

// False when the system refused the exchange.
inline bool exchange_entries(std::filesystem::path const& a, std::filesystem::path const& b)
{
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// A thread that exchanges the two entries as fast as it can between resume() and settle(); settle() returns once
// they are back where they were, and so does the end of the object. It starts idle.
class EntrySwapper {
public:
    EntrySwapper(std::filesystem::path a, std::filesystem::path b)
        : m_a(std::move(a))
        , m_b(std::move(b))
        , m_thread([this](std::stop_token const& stop) { run(stop); })
    {
    }
    ~EntrySwapper()
    {
        settle();
        m_thread.request_stop();
        m_thread.join();
    }
    EntrySwapper(EntrySwapper const&) = delete;
    EntrySwapper& operator=(EntrySwapper const&) = delete;

    // Safe from a write-step hook of the thread under test.
    void resume()
    {
        std::lock_guard lock(m_mutex);
        m_running = true;
        m_changed.notify_all();
    }
    void settle()
    {
        std::unique_lock lock(m_mutex);
        m_running = false;
        m_changed.wait(lock, [&] { return !m_swapping; });
    }
    [[nodiscard]] std::uint64_t swaps() const { return m_swaps.load(); }

private:
    void run(std::stop_token const& stop)
    {
        std::unique_lock lock(m_mutex);
        while (m_changed.wait(lock, stop, [&] { return m_running.load(); })) {
            m_swapping = true;
            lock.unlock();
            std::uint64_t here = 0;
            while (m_running.load(std::memory_order_relaxed)) {
                if (exchange_entries(m_a, m_b))
                    ++here;
            }
            while (here % 2 == 1) {
                if (exchange_entries(m_a, m_b))
                    ++here;
            }
            m_swaps.fetch_add(here);
            lock.lock();
            m_swapping = false;
            m_changed.notify_all();
        }
    }

    std::filesystem::path const m_a;
    std::filesystem::path const m_b;
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::atomic<bool> m_running { false }; // written under m_mutex, read without it while swapping
    bool m_swapping = false;
    std::atomic<std::uint64_t> m_swaps { 0 };
    std::jthread m_thread; // last: it starts once the others are set
};

} // namespace test_support
