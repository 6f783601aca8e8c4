// The peers' SHA-256 of a file, as the plain tool prints it: `openssl dgst -sha256 -r FILE`.
#pragma once

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace peer_tools {

// The file's digest in lower-case hex; none unless openssl ended well and printed all 64 digits.
inline std::optional<std::string> openssl_sha256_hex(std::filesystem::path const& file)
{
    FILE* pipe = ::popen(("openssl dgst -sha256 -r '" + file.string() + "'").c_str(), "r");
    if (!pipe)
        return std::nullopt;
    char digest[65] = {};
    bool const read = std::fscanf(pipe, "%64[0-9a-f]", digest) == 1;
    if (::pclose(pipe) != 0 || !read || std::strlen(digest) != 64)
        return std::nullopt;
    return std::string(digest);
}

} // namespace peer_tools
