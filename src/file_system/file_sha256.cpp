/*
 * Opens the path as a regular file, hashes it through that descriptor, and reports a failure of
 * either stage as one ReadError.
 */
#include "file_system/file_sha256.h"

namespace sha256 {

std::expected<std::string, file_system::ReadError> sha256_file_hex(std::filesystem::path const& path)
{
    auto const file = file_system::open_regular_for_reading(path);
    if (!file)
        return std::unexpected(file.error());
    auto digest = sha256_fd_hex(file->fd());
    if (!digest)
        return std::unexpected(file_system::ReadError { .system = digest.error() });
    return std::move(*digest);
}

} // namespace sha256
