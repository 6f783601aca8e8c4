#include "support/process_threads.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace process_threads {

namespace {

struct OwnedThread {
    std::thread thread;
    bool ended = false;
};

struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    std::atomic<bool> stop_seen = false; // `stopping` for the lock-free look of every transfer's wait
    std::list<OwnedThread> threads; // a list, so an entry stays where it is while its thread runs
    std::vector<std::move_only_function<void()>> stop_hooks;
    int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

// NB: Never destroyed: a thread still running at the limit keeps its entry, and destroying a joinable
// std::thread at exit would terminate the process.
Registry& registry()
{
    static auto* const shared = new Registry;
    return *shared;
}

// Joins the threads that ended; the lock is held by the caller.
void join_ended(Registry& shared)
{
    for (auto entry = shared.threads.begin(); entry != shared.threads.end();) {
        if (!entry->ended) {
            ++entry;
            continue;
        }
        entry->thread.join();
        entry = shared.threads.erase(entry);
    }
}

} // namespace

bool start(std::string_view name, std::move_only_function<void()> body)
{
    auto& shared = registry();
    std::lock_guard lock(shared.mutex);
    if (shared.stopping)
        return false;
    join_ended(shared);
    auto& entry = shared.threads.emplace_back();
    try {
        entry.thread = std::thread([&shared, &entry, body = std::move(body)]() mutable {
            try {
                body();
            } catch (...) {
                // A body reports its own failures; one that escapes still ends only this thread.
            }
            std::lock_guard ended_lock(shared.mutex);
            entry.ended = true;
            shared.changed.notify_all();
        });
    } catch (std::system_error const&) {
        shared.threads.pop_back();
        return false;
    }
    std::string const short_name(name.substr(0, 15));
    pthread_setname_np(entry.thread.native_handle(), short_name.c_str());
    return true;
}

bool stop_requested() { return registry().stop_seen.load(std::memory_order_acquire); }

bool wait_for_stop(std::chrono::milliseconds limit)
{
    auto& shared = registry();
    std::unique_lock lock(shared.mutex);
    return shared.changed.wait_for(lock, limit, [&] { return shared.stopping; });
}

int stop_fd() { return registry().stop_fd; }

void request_stop()
{
    auto& shared = registry();
    std::vector<std::move_only_function<void()>> hooks;
    {
        std::lock_guard lock(shared.mutex);
        if (shared.stopping)
            return;
        shared.stopping = true;
        shared.stop_seen.store(true, std::memory_order_release);
        std::uint64_t one = 1;
        (void)!::write(shared.stop_fd, &one, sizeof one);
        shared.changed.notify_all();
        hooks.swap(shared.stop_hooks);
    }
    // NB: Outside the lock: a hook that cancels a call may run that call's callbacks here.
    for (auto& hook : hooks)
        hook();
}

void on_stop(std::move_only_function<void()> hook)
{
    auto& shared = registry();
    {
        std::lock_guard lock(shared.mutex);
        if (!shared.stopping) {
            shared.stop_hooks.push_back(std::move(hook));
            return;
        }
    }
    hook();
}

bool stop_and_join(std::chrono::milliseconds limit)
{
    request_stop();
    auto& shared = registry();
    std::unique_lock lock(shared.mutex);
    auto const all_ended = [&] {
        for (auto const& entry : shared.threads) {
            if (!entry.ended)
                return false;
        }
        return true;
    };
    bool const ended = shared.changed.wait_for(lock, limit, all_ended);
    join_ended(shared);
    return ended;
}

} // namespace process_threads
