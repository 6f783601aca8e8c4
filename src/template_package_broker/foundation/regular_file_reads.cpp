#include "template_package_broker/foundation/regular_file_reads.h"

#include "file_system/file_system.h"
#include "template_package_broker/foundation/execution_cancel.h"

#include <array>

namespace template_package_broker {

namespace {

// The read loop of an entry opened without following a link or waiting on a FIFO: only a regular file is read.
std::expected<std::uint64_t, RegularReadError> stream_opened(
    std::expected<file_system::FileHandle, SystemError> const& opened, std::uint64_t limit,
    std::function<void(std::string_view)> const& chunk)
{
    if (!opened)
        return std::unexpected(RegularReadError::Failed);
    auto const info = file_system::handle_info(*opened);
    if (!info)
        return std::unexpected(RegularReadError::Failed);
    if (info->kind != file_system::EntryKind::RegularFile)
        return std::unexpected(RegularReadError::NotRegular);
    // Never zero-filled: each read says how much of it holds the file's bytes.
    std::array<char, foundation::execution_cancel::CHUNK_BYTES> buffer;
    std::uint64_t total = 0;
    for (;;) {
        if (!foundation::execution_cancel::check())
            return std::unexpected(RegularReadError::Cancelled);
        auto const got = file_system::read_some(*opened, buffer);
        if (!got)
            return std::unexpected(RegularReadError::Failed);
        if (*got == 0)
            return total;
        total += *got;
        if (total > limit)
            return std::unexpected(RegularReadError::TooLarge);
        chunk(std::string_view(buffer.data(), *got));
        // NB: A regular file's read ends short only at its end: one that stops where fstat said the file ends
        // needs no further read to find nothing.
        if (*got < buffer.size() && total == info->size)
            return total;
    }
}

} // namespace

std::expected<std::uint64_t, RegularReadError> stream_regular_no_follow(std::filesystem::path const& path,
    std::uint64_t limit, std::function<void(std::string_view)> const& chunk)
{
    return stream_opened(file_system::open_no_follow(path, file_system::Access::Read), limit, chunk);
}

std::expected<std::uint64_t, RegularReadError> stream_regular_no_follow_at(int folder, std::string const& name,
    std::uint64_t limit, std::function<void(std::string_view)> const& chunk)
{
    return stream_opened(file_system::open_no_follow_at(folder, name, file_system::Access::Read), limit, chunk);
}

std::expected<std::string, RegularReadError> read_regular_no_follow(std::filesystem::path const& path, std::uint64_t limit)
{
    std::string bytes;
    auto const read = stream_regular_no_follow(path, limit, [&](std::string_view piece) { bytes.append(piece); });
    if (!read)
        return std::unexpected(read.error());
    return bytes;
}

std::expected<std::string, RegularReadError> read_regular_no_follow_at(
    int folder, std::string const& name, std::uint64_t limit)
{
    std::string bytes;
    auto const read = stream_regular_no_follow_at(folder, name, limit, [&](std::string_view piece) { bytes.append(piece); });
    if (!read)
        return std::unexpected(read.error());
    return bytes;
}

} // namespace template_package_broker
