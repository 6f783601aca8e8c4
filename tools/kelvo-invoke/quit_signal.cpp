#include "quit_signal.h"

#include "support/process_threads.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kelvo_invoke {

static int g_quit_fd = -1;

static void note_sigterm(int)
{
    int const saved = errno;
    std::uint64_t one = 1;
    (void)!::write(g_quit_fd, &one, sizeof one); // async-signal-safe; the watching thread does the rest
    errno = saved;
}

void quit_on_sigterm(std::function<void()> quit)
{
    g_quit_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_quit_fd < 0)
        return;
    bool const watching = process_threads::start("quit-signal", [quit = std::move(quit)] {
        pollfd entries[2] = {{.fd = g_quit_fd, .events = POLLIN, .revents = 0},
                             {.fd = process_threads::stop_fd(), .events = POLLIN, .revents = 0}};
        while (!process_threads::stop_requested()) {
            if (::poll(entries, 2, -1) < 0 && errno != EINTR)
                return;
            if (entries[0].revents & POLLIN) {
                quit();
                return;
            }
        }
    });
    if (!watching)
        return;
    struct sigaction action {};
    action.sa_handler = note_sigterm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    (void)::sigaction(SIGTERM, &action, nullptr);
}

} // namespace kelvo_invoke
