// Reading a file of a template tree without following a link: opened with O_NOFOLLOW, checked to be a regular
// file on the open descriptor (so a file swapped for a link or a FIFO between a listing and the open is refused,
// and a FIFO never blocks the reader), read in 64 KiB chunks with a cancellation check before each. Private to
// template_package_broker/. Blocking; the caller's worker.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace template_package_broker {

enum class RegularReadError {
    Failed,     // missing, unreadable, or a link
    NotRegular, // a folder, FIFO, socket or device
    TooLarge,   // more than the limit arrived
    Cancelled,  // the thread's cancellation scope was cancelled
};

// Feeds the file's bytes to `chunk` and returns their count; stops with TooLarge once more than `limit` arrived.
[[nodiscard]] std::expected<std::uint64_t, RegularReadError> stream_regular_no_follow(std::filesystem::path const& path,
    std::uint64_t limit, std::function<void(std::string_view)> const& chunk);

// The same for the entry `name` of a folder the caller holds open: a walk reads its files by name, without
// resolving each whole path again.
[[nodiscard]] std::expected<std::uint64_t, RegularReadError> stream_regular_no_follow_at(int folder,
    std::string const& name, std::uint64_t limit, std::function<void(std::string_view)> const& chunk);

// The whole file, at most `limit` bytes.
[[nodiscard]] std::expected<std::string, RegularReadError> read_regular_no_follow(
    std::filesystem::path const& path, std::uint64_t limit);
// The same for the entry `name` of a folder the caller holds open.
[[nodiscard]] std::expected<std::string, RegularReadError> read_regular_no_follow_at(
    int folder, std::string const& name, std::uint64_t limit);

} // namespace template_package_broker
