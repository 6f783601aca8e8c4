#include "support/atomic_file.h"

#include "support/hex.h"
#include "support/str_cat.h"
#include "support/system_random.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace atomic_file {

namespace {

// Enough tries that only an attacker filling the folder with our name pattern could exhaust them.
constexpr int MAX_NAME_ATTEMPTS = 16;
constexpr std::size_t RANDOM_NAME_BYTES = 8;

std::filesystem::path folder_of(std::filesystem::path const& target)
{
    auto folder = target.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

// ".NAME.tmp-<16 random hex digits>": hidden, beside the target, and not guessable.
std::string random_temporary_name(std::filesystem::path const& target)
{
    std::array<std::uint8_t, RANDOM_NAME_BYTES> random {};
    // NB: getrandom() only fails on kernels older than 3.17; O_EXCL still keeps the create safe then.
    (void)system_random::fill_random_bytes(random);
    return str_cat(".", target.filename().string(), ".tmp-", hex::to_lower_hex(random));
}

std::expected<void, SystemError> write_all(int fd, std::span<std::uint8_t const> bytes)
{
    while (!bytes.empty()) {
        ssize_t const written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(SystemError { "write", errno });
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, SystemError> close_checked(int fd)
{
    // NB: On Linux the descriptor is released even when close() reports EINTR, so it is never retried.
    if (::close(fd) != 0 && errno != EINTR)
        return std::unexpected(SystemError { "close", errno });
    return {};
}

// Fills, flushes and closes the freshly created temporary file; the descriptor is closed on every path.
std::expected<void, SystemError> fill_temporary(int fd, std::span<std::uint8_t const> bytes, mode_t mode)
{
    auto result = [&]() -> std::expected<void, SystemError> {
        if (::fchmod(fd, mode) != 0)
            return std::unexpected(SystemError { "fchmod", errno });
        auto written = write_all(fd, bytes);
        if (!written)
            return written;
        if (::fsync(fd) != 0)
            return std::unexpected(SystemError { "fsync", errno });
        return {};
    }();
    auto closed = close_checked(fd);
    if (!result)
        return result;
    return closed;
}

std::expected<void, SystemError> sync_folder(std::filesystem::path const& folder)
{
    int const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(SystemError { "open", errno });
    int const synced = ::fsync(fd);
    int const error = errno;
    ::close(fd);
    // Some file systems cannot flush a folder and say so with EINVAL; the rename has happened all the same.
    if (synced != 0 && error != EINVAL)
        return std::unexpected(SystemError { "fsync", error });
    return {};
}

} // namespace

namespace detail {

std::expected<void, SystemError> write_file_atomically_with_names(std::filesystem::path const& target,
    std::span<std::uint8_t const> bytes, mode_t mode, TemporaryNameSource const& next_name)
{
    auto const folder = folder_of(target);
    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS && fd < 0; ++attempt) {
        temporary = folder / next_name();
        // NB: O_EXCL refuses any existing entry, a symbolic link included, so a planted link is never followed.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0600);
        if (fd < 0 && errno != EEXIST)
            return std::unexpected(SystemError { "open", errno });
    }
    if (fd < 0)
        return std::unexpected(SystemError { "open", EEXIST });

    auto filled = fill_temporary(fd, bytes, mode);
    if (!filled) {
        ::unlink(temporary.c_str());
        return filled;
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        int const error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(SystemError { "rename", error });
    }
    return sync_folder(folder);
}

} // namespace detail

std::expected<void, SystemError> write_file_atomically(
    std::filesystem::path const& target, std::span<std::uint8_t const> bytes, mode_t mode)
{
    return detail::write_file_atomically_with_names(
        target, bytes, mode, [&target] { return random_temporary_name(target); });
}

std::expected<void, SystemError> write_file_atomically(
    std::filesystem::path const& target, std::string_view bytes, mode_t mode)
{
    auto const* data = reinterpret_cast<std::uint8_t const*>(bytes.data());
    return write_file_atomically(target, std::span(data, bytes.size()), mode);
}

} // namespace atomic_file
