// Saves an accepted download's body so that the destination never holds a partial file: the body goes into a
// temporary sibling, which is synced, closed and renamed onto the destination; when the destination cannot be
// replaced directly, the old file is moved aside first and put back if the new one cannot be placed. Every failure
// is one text naming the step. Blocking (runs on the blocking pool); any thread.
#pragma once

#include "knowledge/object_storage/download_file_system.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace knowledge_object_storage {

// Numbers every temporary and backup name of this process; the first is 0.
extern std::atomic<std::uint64_t> DOWNLOAD_TEMP_SEQUENCE;

// Feeds the body to the sink piece by piece; fails with a read error, or with the sink's own error.
using DownloadBodySink = std::move_only_function<std::expected<void, std::string>(std::string_view)>;
using DownloadBody = std::move_only_function<std::expected<void, std::string>(DownloadBodySink)>;

// "<folder>/.<name>.kelvo-download-<pid>-<seq>.tmp". Error: "download target path must include a file name".
[[nodiscard]] std::expected<std::filesystem::path, std::string> download_temp_path(std::filesystem::path const& destination);

// `destination` is absolute.
[[nodiscard]] std::expected<void, std::string> write_response_to_file(DownloadBody body, std::filesystem::path const& destination,
                                                                      DownloadFileSystem& files = system_download_file_system());

} // namespace knowledge_object_storage
