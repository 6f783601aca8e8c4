// What the end of the program wakes: a runtime task waiting on its own descriptor next to the runtime's shutdown
// descriptor, and the process's own threads (support/process_threads), which are asked to stop and joined, with
// the one that ignores the request reported instead of waited for.
#include "runtime/runtime.h"
#include "support/process_threads.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(ShutdownWake, ARuntimeTaskWaitingOnADescriptorEndsWhenShutdownBegins)
{
    auto rt = runtime::Runtime::create(runtime::RuntimeOptions{.task_threads = 1});
    int const never = ::eventfd(0, EFD_CLOEXEC); // stands in for a listener no browser ever reaches
    std::atomic<bool> started = false;
    std::atomic<bool> woken = false;
    rt->spawn([&] {
        started = true;
        pollfd entries[2] = {{.fd = never, .events = POLLIN, .revents = 0},
                             {.fd = rt->shutdown_fd(), .events = POLLIN, .revents = 0}};
        woken = ::poll(entries, 2, 60'000) == 1 && entries[1].revents != 0;
    });
    while (!started)
        std::this_thread::yield();
    auto const begun = std::chrono::steady_clock::now();
    rt->shutdown();
    EXPECT_TRUE(woken);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
    ::close(never);
}

// One test, because the stop is the process's once and for all.
TEST(ShutdownWake, TheProcessThreadsAreStoppedAndJoinedAndAStubbornOneIsReported)
{
    std::atomic<int> heeded = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(process_threads::start("stop-heeder", [&] {
            pollfd entry{.fd = process_threads::stop_fd(), .events = POLLIN, .revents = 0};
            if (::poll(&entry, 1, 60'000) == 1 && process_threads::stop_requested())
                ++heeded;
        }));
    }
    ASSERT_TRUE(process_threads::start("stop-waiter", [&] {
        if (process_threads::wait_for_stop(60s))
            ++heeded;
    }));
    std::atomic<bool> release = false;
    std::atomic<bool> stubborn_ended = false;
    ASSERT_TRUE(process_threads::start("stubborn", [&] {
        while (!release)
            std::this_thread::sleep_for(1ms);
        stubborn_ended = true;
    }));
    EXPECT_FALSE(process_threads::stop_requested());

    EXPECT_FALSE(process_threads::stop_and_join(50ms)) << "the stubborn thread is still running";
    EXPECT_FALSE(process_threads::start("too-late", [] {})) << "no thread starts once the process stops";

    release = true;
    EXPECT_TRUE(process_threads::stop_and_join(10s));
    EXPECT_TRUE(stubborn_ended);
    EXPECT_EQ(heeded, 4);
}

} // namespace
