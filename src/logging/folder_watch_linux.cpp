#include "logging/folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace logging {

// Entries appearing, disappearing or being renamed, and the folder's own removal or move; not appends to files.
static constexpr std::uint32_t WATCHED_EVENTS =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

FolderWatch::~FolderWatch()
{
    if (m_notify_fd >= 0)
        close(m_notify_fd);
}

void FolderWatch::stop()
{
    if (m_descriptor >= 0 && m_notify_fd >= 0)
        inotify_rm_watch(m_notify_fd, m_descriptor);
    m_descriptor = -1;
}

// Empties the notice queue; answers whether anything was in it.
static bool drain(int fd)
{
    alignas(inotify_event) char buffer[4096];
    bool any = false;
    for (;;) {
        auto got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            any = true;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        return any;
    }
}

bool FolderWatch::watch(std::filesystem::path const& folder)
{
    stop();
    if (m_notify_fd < 0)
        m_notify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_notify_fd < 0)
        return false;
    int descriptor = inotify_add_watch(m_notify_fd, folder.c_str(), WATCHED_EVENTS);
    if (descriptor < 0)
        return false;
    // Notices so far belong to an older listing or to the watch just removed; the caller lists the folder next,
    // so it sees anything they announced.
    drain(m_notify_fd);
    m_descriptor = descriptor;
    return true;
}

bool FolderWatch::changed()
{
    if (m_descriptor < 0)
        return true;
    if (!drain(m_notify_fd))
        return false;
    stop();
    return true;
}

} // namespace logging
