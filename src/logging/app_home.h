// The per-user home folder of the application and its log folder. These only compute paths: nothing is created
// or checked, and nothing is cached, so a change of HOME or USERPROFILE shows at the next call. Pure apart from
// reading the environment; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace logging {

// ".kelvo", ".kelvo-test", ".kelvo-enterprise" or ".kelvo-enterprise-test", from the build settings.
std::string_view app_data_dir_name();
// The same rule for any pair of settings: the edition is enterprise for "enterprise", "biz" or "business" and the
// environment is production for "prod", "production" or nothing, after trimming and ASCII lower-casing.
std::string_view app_data_dir_name_for(std::string_view edition, std::string_view environment);

// HOME, else USERPROFILE (each only when set to a non-empty, valid UTF-8 value), joined with app_data_dir_name();
// nothing when neither qualifies.
std::optional<std::filesystem::path> app_home_dir();
// app_home_dir() joined with "logs".
std::optional<std::filesystem::path> logs_dir();

// Whether a value of HOME (or USERPROFILE) qualifies: set, not empty, valid UTF-8.
bool is_usable_home_value(char const* value);

// logs_dir() for callers that ask for every record: it still reads HOME and USERPROFILE at every call, but builds
// the path again only when one of them changed. Not thread-safe; the log writer keeps one under its lock.
class LogsDirCache {
public:
    std::optional<std::filesystem::path> const& get();
    // The same with HOME and USERPROFILE already read (null: unset; USERPROFILE may be left unread while HOME
    // qualifies, since the folder then does not depend on it).
    std::optional<std::filesystem::path> const& get(char const* home, char const* profile);

private:
    struct Seen {
        bool set = false;
        std::string value;
        bool operator==(Seen const&) const = default;
    };
    static Seen seen(char const* value);

    bool m_filled = false;
    Seen m_home;
    Seen m_profile;
    std::optional<std::filesystem::path> m_dir;
};

} // namespace logging
