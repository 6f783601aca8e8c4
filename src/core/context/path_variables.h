// The folders that the path variables of file-system scopes stand for. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app_context {

struct PathVariables {
    // $HOME: the user's profile folder.
    std::optional<std::string> home {};
    // $APPCONFIG, $APPDATA, $APPLOCALDATA, $APPCACHE, $APPLOG: the application's own folders.
    std::optional<std::string> app_config {};
    std::optional<std::string> app_data {};
    std::optional<std::string> app_local_data {};
    std::optional<std::string> app_cache {};
    std::optional<std::string> app_log {};

    // The value of "$NAME" (without the "$"), or nothing for an unknown or unavailable variable.
    [[nodiscard]] std::optional<std::string_view> value_of(std::string_view name) const;
};

// The profile folder (HOME when it is absolute, the user database's entry only when HOME is unset or relative),
// and the application's folders under the XDG base folders, named after the application identifier:
// configuration in the config home, data and local data in the data home, cache in the cache home, logs in
// "logs" below the data folder. Reads the environment and the user database.
[[nodiscard]] PathVariables system_path_variables();

} // namespace app_context
