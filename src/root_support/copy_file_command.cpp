// Copying a readable file onto a writable target.
#include "root_support/renderer_fs_command_bodies.h"

#include "root_support/file_reading.h"
#include "root_support/renderer_fs_guards.h"
#include "root_support/unique_fd.h"
#include "support/str_cat.h"
#include "support/system_error.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace renderer_fs {

// A write may take fewer bytes than offered, so the span shrinks by what was taken: of 10 bytes
// with 4 written, the next round offers the last 6. An empty span succeeds without a call.
static std::expected<void, int> write_all(int fd, std::span<std::uint8_t const> bytes)
{
    while (!bytes.empty()) {
        ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::unexpected(errno);
        bytes = bytes.subspan(static_cast<std::size_t>(count));
    }
    return {};
}

// read_fully comes back short only at the end of the file, so a chunk below 1 MiB is the last. A
// file of 2.5 MiB takes chunks of 1, 1 and 0.5 MiB; one of exactly 1 MiB needs a second, empty
// round to see the end.
static std::expected<void, int> copy_stream(int from, int to)
{
    static constexpr std::size_t CHUNK = 1024 * 1024;
    std::vector<std::uint8_t> buffer(CHUNK);
    while (true) {
        auto got = read_fully(from, buffer);
        if (!got)
            return std::unexpected(got.error());
        auto written = write_all(to, std::span(buffer).first(*got));
        if (!written)
            return written;
        if (*got < buffer.size())
            return {};
    }
}

// Copies the content and the permission bits of `from` onto `to` (checked and canonical), creating or
// replacing it. The target is opened in its folder's descriptor and never through a link.
static std::expected<void, std::string> copy_file_content(std::string const& from, std::string const& to)
{
    auto split = split_final_name(to);
    if (!split)
        return std::unexpected(std::string("copy file failed: the target has no file name"));
    auto fail = [](int error_number) {
        return std::unexpected(str_cat("copy file failed: ", os_error_text(error_number)));
    };
    auto source = open_for_reading(from);
    if (!source && (source.error().refusal == file_system::ReadRefusal::NotRegularFile || source.error().system.error_number == EISDIR))
        return std::unexpected(std::string("copy file failed: the source is not a regular file"));
    if (!source)
        return fail(source.error().system.error_number);
    // The open descriptor is examined, not the path, so the mode and identity belong to the very
    // file whose bytes are copied.
    struct stat source_info {};
    if (::fstat(source->fd(), &source_info) != 0)
        return fail(errno);

    // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644
    // becomes 0644.
    mode_t mode = source_info.st_mode & 07777;
    auto folder = open_checked_write_folder(split->parent, file_system::MissingFolders::Refuse, "copy file failed: ");
    if (!folder)
        return std::unexpected(std::move(folder.error()));
    // O_NONBLOCK makes a FIFO without a reader fail at once instead of holding up the command.
    // O_TRUNC must stay out, as the identity check below has to come first.
    UniqueFd target(::openat(folder->fd(), split->name.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!target.valid())
        return fail(errno);
    // NB: The target is truncated only once it is known not to be the source, else the copy would
    // destroy the very content it was asked to copy.
    struct stat target_info {};
    if (::fstat(target.get(), &target_info) != 0)
        return fail(errno);
    // Device and inode together identify a file, so two hard links to one file are caught although
    // their paths differ.
    if (target_info.st_dev == source_info.st_dev && target_info.st_ino == source_info.st_ino)
        return std::unexpected(std::string("copy file failed: source and target are the same file"));
    if (::ftruncate(target.get(), 0) != 0)
        return fail(errno);

    // The old content is gone by now, so a failure from here on leaves the target incomplete.
    auto copied = copy_stream(source->fd(), target.get());
    if (!copied)
        return fail(copied.error());
    // The mode given to openat is cut by the umask and ignored for a file that already existed. It
    // is set after the writing because a write can clear the setuid and setgid bits.
    if (::fchmod(target.get(), mode) != 0)
        return fail(errno);
    // Closing can report a delayed write error, which a destructor would lose. release() gives up
    // ownership first, so the descriptor is not closed twice.
    if (::close(target.release()) != 0)
        return fail(errno);
    return {};
}

CommandResult renderer_fs_copy_file(CommandContext& context)
{
    auto& access = context.state<RendererFsAccess>();
    auto from = ensure_renderer_read_access(access, context.get<std::string>("from"), AllowMissing::No);
    if (!from)
        return command_failure(std::move(from.error()));
    auto to = ensure_renderer_write_access(access, context.get<std::string>("to"));
    if (!to)
        return command_failure(std::move(to.error()));
    auto copied = copy_file_content(*from, *to);
    if (!copied)
        return command_failure(std::move(copied.error()));
    return Json();
}

} // namespace renderer_fs
