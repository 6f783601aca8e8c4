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

// NB: A handler, not a signal mask: the disposition is the whole process's at once, so no thread started later
// (GLib's, curl's, the pools') can take the default action, and exec gives every child the default back. A mask
// blocked for the whole process would be inherited by the children that libraries spawn, which could then no
// longer be ended by SIGTERM.
void note_sigterm_from_start()
{
    g_quit_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_quit_fd < 0)
        return;
    struct sigaction action {};
    action.sa_handler = note_sigterm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, nullptr) != 0)
        return;
    sigset_t quit_signal;
    sigemptyset(&quit_signal);
    sigaddset(&quit_signal, SIGTERM);
    (void)::sigprocmask(SIG_UNBLOCK, &quit_signal, nullptr); // only this thread runs yet, so this is every thread
}

// The default action again, and a SIGTERM noted meanwhile raised anew so that it takes it.
static void give_sigterm_its_default()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(SIGTERM, &action, nullptr);
    std::uint64_t noted = 0;
    if (::read(g_quit_fd, &noted, sizeof noted) == static_cast<ssize_t>(sizeof noted) && noted > 0)
        (void)::raise(SIGTERM);
}

void quit_on_sigterm(std::function<void()> quit)
{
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
        give_sigterm_its_default();
}

} // namespace kelvo_invoke
