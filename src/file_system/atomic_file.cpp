#include "file_system/atomic_file.h"

#include "file_system/file_system.h"
#include "file_system/file_system_read.h"
#include "support/ascii.h"
#include "support/hex.h"
#include "support/str_cat.h"
#include "support/system_random.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>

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

std::string temporary_prefix(std::filesystem::path const& target)
{
    return str_cat(".", target.filename().string(), ".tmp-");
}

// ".NAME.tmp-<16 random hex digits>": hidden, beside the target, and not guessable.
std::string random_temporary_name(std::filesystem::path const& target)
{
    std::array<std::uint8_t, RANDOM_NAME_BYTES> random {};
    // NB: getrandom() only fails on kernels older than 3.17; O_EXCL still keeps the create safe then.
    (void)system_random::fill_random_bytes(random);
    return str_cat(temporary_prefix(target), hex::to_lower_hex(random));
}

bool is_temporary_name(std::string_view name, std::string_view prefix)
{
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 2 * RANDOM_NAME_BYTES)
        return false;
    return std::ranges::all_of(name.substr(prefix.size()), [](char c) { return ascii::is_lower_hex_digit(c); });
}

} // namespace

mode_t user_file_mode() { return file_system::user_file_mode(); }

namespace detail {

std::expected<void, SystemError> write_file_atomically_in_with_names(file_system::FileHandle const& folder,
    std::filesystem::path const& target, std::span<std::uint8_t const> bytes, mode_t mode,
    TemporaryNameSource const& next_name)
{
    auto const name = target.filename().string();
    std::string temporary;
    file_system::FileHandle file;
    for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS && !file.is_open(); ++attempt) {
        temporary = next_name();
        // NB: Create-new refuses any existing entry, a symbolic link included, so a planted link is never followed.
        auto created = file_system::create_new_with_mode_at(folder.fd(), temporary, mode, temporary);
        if (created) {
            file = std::move(*created);
            break;
        }
        if (created.error().error_number != EEXIST)
            return std::unexpected(SystemError { "open", created.error().error_number });
    }
    if (!file.is_open())
        return std::unexpected(SystemError { "open", EEXIST });

    auto const temporary_path = folder_of(target) / temporary;
    auto filled = file_system::write_all(file, std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
    if (filled)
        filled = file_system::sync_file(file);
    file.close();
    if (!filled) {
        (void)file_system::remove_file_at(folder.fd(), temporary, temporary_path); // the write's own error counts
        return filled;
    }
    // The rename flushes the folder, so the rename itself survives a crash.
    auto renamed = file_system::rename_replace_at(folder.fd(), temporary, name, target);
    if (!renamed && renamed.error().call == "renameat") {
        (void)file_system::remove_file_at(folder.fd(), temporary, temporary_path); // the target keeps its old contents
        return std::unexpected(SystemError { "rename", renamed.error().error_number });
    }
    return renamed;
}

std::expected<void, SystemError> write_file_atomically_with_names(std::filesystem::path const& target,
    std::span<std::uint8_t const> bytes, mode_t mode, TemporaryNameSource const& next_name)
{
    // NB: The folder itself is not followed either: a link swapped in for it must not carry the write elsewhere.
    auto folder = file_system::open_folder_for_reading(folder_of(target));
    if (!folder)
        return std::unexpected(SystemError { "open", folder.error().error_number });
    return write_file_atomically_in_with_names(*folder, target, bytes, mode, next_name);
}

} // namespace detail

std::expected<std::size_t, SystemError> remove_stale_temporaries(std::filesystem::path const& target)
{
    auto const prefix = temporary_prefix(target);
    return file_system::remove_files_matching(folder_of(target), [&prefix](std::string_view name) {
        return is_temporary_name(name, prefix);
    });
}

std::expected<void, SystemError> write_file_atomically(
    std::filesystem::path const& target, std::span<std::uint8_t const> bytes, mode_t mode)
{
    return detail::write_file_atomically_with_names(
        target, bytes, mode, [&target] { return random_temporary_name(target); });
}

std::expected<void, SystemError> write_file_atomically_in(file_system::FileHandle const& folder,
    std::filesystem::path const& target, std::span<std::uint8_t const> bytes, mode_t mode)
{
    return detail::write_file_atomically_in_with_names(
        folder, target, bytes, mode, [&target] { return random_temporary_name(target); });
}

std::expected<void, SystemError> write_file_atomically(
    std::filesystem::path const& target, std::string_view bytes, mode_t mode)
{
    auto const* data = reinterpret_cast<std::uint8_t const*>(bytes.data());
    return write_file_atomically(target, std::span(data, bytes.size()), mode);
}

} // namespace atomic_file
