#include "logging/folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace logging {

// Entries appearing, disappearing or being renamed, and the folder's own removal or move; not appends to files.
// Folders above are watched for the same, of which only their own removal or move and the entry on the path count.
static constexpr std::uint32_t WATCHED_EVENTS =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

FolderWatch::~FolderWatch()
{
    if (m_notify_fd >= 0)
        close(m_notify_fd);
}

void FolderWatch::stop()
{
    if (m_notify_fd >= 0) {
        if (m_descriptor >= 0)
            inotify_rm_watch(m_notify_fd, m_descriptor);
        for (auto const& ancestor : m_ancestors)
            inotify_rm_watch(m_notify_fd, ancestor.descriptor);
    }
    m_descriptor = -1;
    m_ancestors.clear();
    m_follows_path = false;
}

bool FolderWatch::counts(int descriptor, std::uint32_t mask, std::string_view name) const
{
    constexpr std::uint32_t ALWAYS = IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF;
    if (descriptor == m_descriptor || (mask & ALWAYS) != 0)
        return true;
    // NB: Two folders on the path can be one (through a link); the system then gives both the same descriptor.
    for (auto const& ancestor : m_ancestors) {
        if (ancestor.descriptor == descriptor && name == ancestor.child)
            return true;
    }
    return false; // another entry of a folder above, or a watch dropped earlier
}

bool FolderWatch::drain(bool keep_count)
{
    int const fd = m_notify_fd;
    alignas(inotify_event) char buffer[4096];
    bool any = false;
    for (;;) {
        auto got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return any;
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            std::string_view name(buffer + at + sizeof event, event.len);
            name = name.substr(0, name.find('\0'));
            if (keep_count && counts(event.wd, event.mask, name))
                any = true;
            at += sizeof event + event.len;
        }
    }
}

bool FolderWatch::watch(std::filesystem::path const& folder)
{
    stop();
    if (m_notify_fd < 0)
        m_notify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_notify_fd < 0)
        return false;
    std::error_code no_absolute;
    auto const absolute = std::filesystem::absolute(folder, no_absolute).lexically_normal();
    bool follows = !no_absolute; // without it the caller checks the path itself
    // NB: The folders above are watched before the folder itself, and the caller lists after that, so nothing that
    // happens to the path after the listing goes unseen.
    for (auto child = absolute; follows && child.has_relative_path() && child != child.root_path(); child = child.parent_path()) {
        auto const parent = child.parent_path();
        auto name = child.filename().string();
        if (name.empty())
            continue; // a trailing separator
        int descriptor = inotify_add_watch(m_notify_fd, parent.c_str(), WATCHED_EVENTS);
        if (descriptor < 0) {
            follows = false;
            break;
        }
        m_ancestors.push_back(AncestorWatch{.descriptor = descriptor, .child = std::move(name)});
    }
    int descriptor = inotify_add_watch(m_notify_fd, folder.c_str(), WATCHED_EVENTS);
    if (descriptor < 0) {
        stop();
        return false;
    }
    // Notices so far belong to an older listing or to the watches just removed; the caller lists the folder next,
    // so it sees anything they announced.
    (void)drain(false);
    m_descriptor = descriptor;
    m_follows_path = follows;
    return true;
}

bool FolderWatch::changed()
{
    if (m_descriptor < 0)
        return true;
    if (!drain(true))
        return false;
    stop();
    return true;
}

} // namespace logging
