/*
 * Makes and recognises the prefixed digest text and hashes file contents piece by piece. The path
 * overload only opens the file and hands it to the handle overload, which does the reading. Both
 * return bare digits, so their result fails is_sha256_digest until DIGEST_PREFIX is put in front.
 */
#include "template_package_broker/foundation/digest.h"

#include "file_system/file_system_read.h"
#include "support/ascii.h"
#include "support/sha256.h"
#include "template_package_broker/foundation/execution_cancel.h"
#include "template_package_broker/foundation/package_errors.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace template_package_broker {

namespace {

constexpr std::size_t DIGEST_HEX_DIGITS = 64;

} // namespace

std::string sha256_digest(std::string_view bytes) { return std::string(DIGEST_PREFIX) + sha256::sha256_hex(bytes); }

bool is_sha256_digest(std::string_view text)
{
    // The length must be exactly 7 + 64 = 71, so after the prefix matches, the rest is known to be
    // 64 characters; upper-case digits are refused below.
    if (text.size() != DIGEST_PREFIX.size() + DIGEST_HEX_DIGITS || !text.starts_with(DIGEST_PREFIX))
        return false;
    auto const digits = text.substr(DIGEST_PREFIX.size());
    return std::all_of(digits.begin(), digits.end(), [](char c) { return ascii::is_lower_hex_digit(c); });
}

std::expected<std::string, std::string> sha256_file(std::filesystem::path const& path)
{
    auto opened = file_system::open_regular_for_reading_through_links(path);
    if (!opened)
        return std::unexpected(std::string(STAGE_FAILED));
    return sha256_file(*opened);
}

std::expected<std::string, std::string> sha256_file(file_system::FileHandle const& file)
{
    sha256::Sha256 digest;
    std::vector<char> chunk(foundation::execution_cancel::CHUNK_BYTES, '\0');
    for (;;) {
        // Inside the loop, so a read interrupted by a signal also passes this check again before
        // it is retried.
        if (auto checked = foundation::execution_cancel::check(); !checked)
            return std::unexpected(std::move(checked.error()));
        ssize_t const got = ::read(file.fd(), chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(std::string(STAGE_FAILED));
        if (got == 0)
            return digest.finish_hex();
        digest.update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
    }
}

} // namespace template_package_broker
