// Where the update metadata document lives: the built-in URL, else KELVO_UPDATE_METADATA_URL, else an
// object-storage address from endpoint, bucket and key; and the Windows document's name rule. Environment
// variables are read at every call. Any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace updates {

// The four build settings (CMake cache variables); an empty or all-white-space value counts as unset.
struct UpdateBuildSettings {
    std::string_view metadata_url = {};
    std::string_view oss_endpoint = {};
    std::string_view oss_bucket = {};
    std::string_view oss_update_meta_key = {};
};

[[nodiscard]] UpdateBuildSettings builtin_update_settings();

// A name for a test to read its own variables from; the product reads the process environment.
using UpdateEnvironment = std::optional<std::string> (*)(char const* name);

// The configured metadata URL, or "missing update metadata configuration; ..." without an endpoint.
[[nodiscard]] std::expected<std::string, std::string> update_metadata_url();
[[nodiscard]] std::expected<std::string, std::string> update_metadata_url(UpdateBuildSettings const& settings,
                                                                          UpdateEnvironment environment);

// "-mac.json" and ".json" endings become "-win.json", "-win.json" stays, anything else gets "-win"; case-sensitive.
[[nodiscard]] std::string with_platform_meta_suffix(std::string_view url);

} // namespace updates
