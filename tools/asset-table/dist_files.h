// The files of an interface build folder, keyed as the asset table keys them ("/index.html",
// "/assets/index-AbC12_-x.js"), in key order. Build-time only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace asset_table {

struct DistFile {
    std::string key;
    std::vector<std::uint8_t> bytes;
};

// Every regular file below the folder (links followed). Fails when the folder cannot be read, a file name is
// not valid UTF-8, or there is no index.html at the top.
[[nodiscard]] std::expected<std::vector<DistFile>, std::string> read_dist_folder(std::filesystem::path const& folder);

} // namespace asset_table
