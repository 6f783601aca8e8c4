// Appends serialised batches to the runtime log files of a folder: picks the current file or starts a new one past
// the rotation threshold, keeps the newest files, and appends each batch with one write. It remembers the folder's
// listing and keeps the current file open while a folder watch reports no change and the current file's path still
// names the open file, so a steady stream of records costs a look at the watch and the write, not two listings; any
// change in the folder or above it (another process's files included) makes it list again. The size of the open file
// is counted as it is written and read again every few batches, so appends by other processes count against the
// rotation threshold too; where the watch cannot follow the whole path, the held folder is checked against the
// path and the size read for every batch.
// The folder is held by descriptor from its parent (the app home), never opened through a link, and every file is
// listed, opened and removed relative to it, so a logs folder swapped for a link never redirects a record.
// Records stay whole lines: the first batch of a run into a file whose last byte is not a line end (a record torn
// by a killed process) first ends that line, and a write that fails part-way is cut back to where it began and
// has the line end checked again. The current file is opened
// without following a link and without waiting, and anything but a regular file (a FIFO, a device) is an error of
// that batch.
// Not thread-safe: the process-wide instance lives under the log write lock.
#pragma once

#include "file_system/file_system.h"
#include "logging/folder_watch.h"
#include "logging/log_files.h"
#include "logging/log_retention.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace logging {

inline constexpr std::uint64_t ROTATION_THRESHOLD_BYTES = 5'242'880;
inline constexpr std::size_t KEPT_LOG_FILES = 3;
// How many appends may go by on the counted size before the open file's size is read again. Each read is a
// system call, which can cost nearly what a record's own write does.
inline constexpr unsigned SIZE_CHECK_INTERVAL = 128;

// write(2) as the writer calls it; tests put a short or failing write in its place.
using WriteBytes = std::function<ssize_t(int fd, void const* data, std::size_t size)>;

struct LogFolderWriterOptions {
    std::uint64_t rotation_bytes = ROTATION_THRESHOLD_BYTES;
    std::size_t kept_files = KEPT_LOG_FILES;
    std::function<std::string()> file_key = current_log_file_key; // the key of a file started now
    RemoveFile remove = remove_log_file;
    bool watch_folder = true; // false: list the folder and open the file for every batch
    WriteBytes write_bytes = {}; // empty: write(2)
};

class LogFolderWriter {
public:
    LogFolderWriter() : LogFolderWriter(LogFolderWriterOptions{}) {}
    explicit LogFolderWriter(LogFolderWriterOptions options);
    ~LogFolderWriter();
    LogFolderWriter(LogFolderWriter const&) = delete;
    LogFolderWriter& operator=(LogFolderWriter const&) = delete;

    // Creates the folder when missing and appends the batch (non-empty) to the file chosen for it. Errors are the
    // file system's own texts.
    [[nodiscard]] std::expected<void, std::string> append(std::filesystem::path const& folder, std::string_view batch);

    // How many times the folder was listed to choose a file; lets tests see the cached path at work.
    std::uint64_t listings() const { return m_listings; }

private:
    struct FileState {
        std::uint64_t size = 0;
        unsigned long long device = 0;
        unsigned long long inode = 0;
    };

    [[nodiscard]] std::expected<void, std::string> refresh_listing(std::filesystem::path const& folder);
    // The file of that name in the held folder, not following a link.
    std::optional<FileState> state_of(std::filesystem::path const& path) const;
    // Whether the path still names the held folder itself.
    bool held_folder_at_path() const;
    // The current file's size when the trusted listing still holds for it; nothing when the folder must be listed.
    std::optional<std::uint64_t> trusted_current_size();
    [[nodiscard]] std::expected<void, std::string> append_to(std::filesystem::path const& target, std::string_view batch);
    [[nodiscard]] std::expected<void, std::string> open_file(std::filesystem::path const& target);
    // Writes the bytes whole or, on failure, cuts the file back to its length before them.
    [[nodiscard]] std::expected<void, std::string> write_whole(std::string_view bytes);
    [[nodiscard]] std::expected<void, std::string> end_torn_line();
    void close_file();

    LogFolderWriterOptions m_options;
    FolderWatch m_watch;
    std::filesystem::path m_folder;
    file_system::FileHandle m_held_folder; // the folder listed, held while its listing is used
    std::vector<ParsedLogFile> m_files; // the folder's log files as last listed, in log file order
    bool m_listing_trusted = false;     // m_files still describes the folder
    int m_fd = -1;                      // the current file, kept open only while the listing is trusted
    std::filesystem::path m_fd_path;
    FileState m_fd_identity;            // device and inode of m_fd
    std::uint64_t m_fd_size = 0;        // the size of m_fd as last read, plus what was written since
    std::optional<FileState> m_line_checked; // the file last seen to end with a line end, while ours end whole
    unsigned m_appends_since_size_check = 0;
    std::uint64_t m_listings = 0;
};

} // namespace logging
