#include "logging/log_folder_writer.h"

#include "file_system/file_system_below.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace logging {

namespace fs = std::filesystem;

static std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

LogFolderWriter::LogFolderWriter(LogFolderWriterOptions options) : m_options(std::move(options))
{
    if (!m_options.write_bytes)
        m_options.write_bytes = [](int fd, void const* data, std::size_t size) { return ::write(fd, data, size); };
}

LogFolderWriter::~LogFolderWriter() { close_file(); }

// The missing levels of the log folder, each made 0700: the folder is the program's own, private whatever the
// umask, as the files in it are. NB: Plain mkdir, not the file-system layer: logging is no step of the crash-safe
// writes that the layer's write-step hook counts. mkdir never follows a link at its last component, so a link
// planted for the folder is left for the no-follow open that holds it.
static std::expected<void, std::string> make_log_folders(fs::path const& folder)
{
    fs::path built;
    for (auto const& part : folder) {
        built /= part;
        if (::mkdir(built.c_str(), S_IRWXU) == 0 || errno == EEXIST)
            continue;
        return std::unexpected(std::system_category().message(errno));
    }
    return {};
}

// The log folder held by descriptor: its parent (the app home) as its path says, the folder itself never through
// a link, so a folder swapped for a link after it was opened never takes a record or a removal elsewhere.
static std::expected<file_system::FileHandle, std::string> hold_log_folder(fs::path const& folder)
{
    if (!folder.has_filename() || !folder.has_parent_path())
        return std::unexpected(std::system_category().message(EINVAL));
    auto held = file_system::open_folder_below(folder.parent_path(), folder.filename());
    if (!held)
        return std::unexpected(std::system_category().message(held.error().error_number));
    return std::move(*held);
}

void LogFolderWriter::close_file()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_fd_path.clear();
}

std::expected<void, std::string> LogFolderWriter::refresh_listing(fs::path const& folder)
{
    close_file();
    m_listing_trusted = false;
    m_held_folder = {};
    if (auto made = make_log_folders(folder); !made)
        return made;
    // Watch before opening, so a swap of the folder after it is held is noticed at the next batch.
    bool watching = m_options.watch_folder && m_watch.watch(folder);
    auto held = hold_log_folder(folder);
    if (!held)
        return std::unexpected(std::move(held.error()));
    m_held_folder = std::move(*held);
    auto files = collect_parsed_log_files_at(m_held_folder.fd(), folder);
    ++m_listings;
    if (!files)
        return std::unexpected(std::move(files.error()));
    m_files = std::move(*files);
    m_folder = folder;
    m_listing_trusted = watching;
    return {};
}

auto LogFolderWriter::state_of(fs::path const& path) const -> std::optional<FileState>
{
    auto info = file_system::entry_status_at(m_held_folder.fd(), path.filename().native());
    if (!info)
        return std::nullopt;
    return FileState{static_cast<std::uint64_t>(info->st_size), info->st_dev, info->st_ino};
}

bool LogFolderWriter::held_folder_at_path() const
{
    struct stat held {};
    struct stat named {};
    return fstat(m_held_folder.fd(), &held) == 0 && lstat(m_folder.c_str(), &named) == 0
        && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::optional<std::uint64_t> LogFolderWriter::trusted_current_size()
{
    auto const& current = m_files.back().path;
    bool open_here = m_fd >= 0 && m_fd_path.native() == current.native();
    // NB: While the watch follows the whole path, an unchanged answer already proves that the path still leads to
    // the open file, and the size is ours to count; the descriptor is asked now and then so that another
    // process's appends to the same file count too. Otherwise the held folder is checked to be still the one the
    // path names, and the size read in it proves the file.
    if (open_here && m_watch.follows_path()) {
        if (++m_appends_since_size_check < SIZE_CHECK_INTERVAL)
            return m_fd_size;
        m_appends_since_size_check = 0;
        struct stat info {};
        if (fstat(m_fd, &info) != 0)
            return std::nullopt;
        m_fd_size = static_cast<std::uint64_t>(info.st_size);
        return m_fd_size;
    }
    if (!held_folder_at_path())
        return std::nullopt;
    auto state = state_of(current);
    if (!state)
        return std::nullopt;
    if (open_here && (state->device != m_fd_identity.device || state->inode != m_fd_identity.inode))
        return std::nullopt;
    return state->size;
}

static bool fits(std::uint64_t size, std::uint64_t added, std::uint64_t limit)
{
    return added <= limit && size <= limit - added;
}

std::expected<void, std::string> LogFolderWriter::open_file(fs::path const& target)
{
    close_file();
    // NB: A FIFO or device under the current file's name must not stop every thread that logs, so the open never
    // waits and never follows a link, and only a regular file is written. It is opened in the held folder, so a
    // folder swapped for a link since the listing never takes the record elsewhere.
    int fd = ::openat(m_held_folder.fd(), target.filename().c_str(),
        O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::unexpected(errno_text(errno));
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        int error = errno;
        close(fd);
        return std::unexpected(errno_text(error));
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        return std::unexpected(std::string("log file is not a regular file"));
    }
    m_fd = fd;
    m_fd_path = target;
    m_fd_identity = FileState{0, info.st_dev, info.st_ino};
    m_fd_size = static_cast<std::uint64_t>(info.st_size);
    m_appends_since_size_check = 0;
    // What this writer appended itself always ends whole, so a file is looked at once: when this run first
    // writes to it (an earlier run may have been killed mid-record) and after a write of ours failed.
    bool const known = m_line_checked && m_line_checked->device == info.st_dev && m_line_checked->inode == info.st_ino;
    if (known)
        return {};
    auto ended = end_torn_line();
    if (ended)
        m_line_checked = m_fd_identity;
    return ended;
}

std::expected<void, std::string> LogFolderWriter::end_torn_line()
{
    if (m_fd_size == 0)
        return {};
    char last = 0;
    auto got = pread(m_fd, &last, 1, static_cast<off_t>(m_fd_size - 1));
    if (got < 0) {
        int error = errno;
        close_file();
        return std::unexpected(errno_text(error));
    }
    if (got == 1 && last == '\n')
        return {};
    return write_whole("\n");
}

std::expected<void, std::string> LogFolderWriter::write_whole(std::string_view bytes)
{
    std::uint64_t written_here = 0;
    while (!bytes.empty()) {
        auto written = m_options.write_bytes(m_fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            int error = written < 0 ? errno : EIO;
            // With O_APPEND the offset ends where our part ended, whatever others appended before it.
            auto end = lseek(m_fd, 0, SEEK_CUR);
            if (written_here > 0 && end >= static_cast<off_t>(written_here))
                (void)ftruncate(m_fd, end - static_cast<off_t>(written_here)); // failing that, the next open ends the line
            m_line_checked.reset();
            close_file();
            return std::unexpected(errno_text(error));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
        written_here += static_cast<std::uint64_t>(written);
        m_fd_size += static_cast<std::uint64_t>(written);
    }
    return {};
}

std::expected<void, std::string> LogFolderWriter::append_to(fs::path const& target, std::string_view batch)
{
    if (m_fd < 0 || m_fd_path.native() != target.native()) {
        auto opened = open_file(target);
        if (!opened)
            return opened;
    }
    auto written = write_whole(batch);
    if (!written)
        return written;
    // Without a trusted listing nothing tells us when the file is deleted or replaced, so do not keep it open.
    if (!m_listing_trusted)
        close_file();
    return {};
}

std::expected<void, std::string> LogFolderWriter::append(fs::path const& folder, std::string_view batch)
{
    bool trusted = m_listing_trusted && folder.native() == m_folder.native() && !m_watch.changed();
    std::optional<std::uint64_t> current_size;
    if (trusted && !m_files.empty()) {
        current_size = trusted_current_size();
        trusted = current_size.has_value();
    }
    if (!trusted) {
        auto refreshed = refresh_listing(folder);
        if (!refreshed)
            return refreshed;
        current_size.reset();
        if (!m_files.empty()) {
            if (auto state = state_of(m_files.back().path))
                current_size = state->size;
        }
    }

    bool new_file = !current_size || !fits(*current_size, batch.size(), m_options.rotation_bytes);
    fs::path started;
    if (new_file)
        started = folder / next_log_file_name(m_files, m_options.file_key());
    fs::path const& target = new_file ? started : m_files.back().path;

    // A trusted listing is exactly what a fresh listing would show, and with no more files than are kept a fresh
    // retention pass would delete nothing.
    if (!trusted || m_files.size() > m_options.kept_files) {
        int const held = m_held_folder.fd();
        if (auto files = list_retention_files(held, folder)) {
            auto before = files->size();
            auto left = apply_retention(std::move(*files), held, target, m_options.kept_files, m_options.remove);
            if (left != before)
                m_listing_trusted = false;
        }
    }

    auto appended = append_to(target, batch);
    // The new file is not in the listing yet.
    if (new_file) {
        m_listing_trusted = false;
        close_file();
    }
    return appended;
}

} // namespace logging
