/*
 * Works out the per-user data folder and its log folder from two build settings and two
 * environment variables. Every lookup goes through the same private helpers, which take the
 * variables' values as arguments, so the cached and uncached paths cannot differ in their rules.
 * The cache compares the raw values with those of its last build and returns a reference to its
 * own member, which a later get() may overwrite.
 */
#include "logging/app_home.h"

#include "logging/build_settings.h"

#include "support/ascii.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"

#include <cstdlib>

namespace logging {

static std::string normalized_setting(std::string_view value)
{
    return ascii::to_lower(string_utils::trim_white_space(value));
}

std::string_view app_data_dir_name_for(std::string_view edition, std::string_view environment)
{
    auto edition_word = normalized_setting(edition);
    bool enterprise = edition_word == "enterprise" || edition_word == "biz" || edition_word == "business";
    auto environment_word = normalized_setting(environment);
    // An unknown word counts as not production, and an unknown edition as not enterprise: "Biz "
    // with "staging" gives ".kelvo-enterprise-test".
    bool production = environment_word.empty() || environment_word == "prod" || environment_word == "production";
    if (enterprise)
        return production ? ".kelvo-enterprise" : ".kelvo-enterprise-test";
    return production ? ".kelvo" : ".kelvo-test";
}

std::string_view app_data_dir_name() { return app_data_dir_name_for(BUILD_EDITION, BUILD_ENVIRONMENT); }

// NB: An empty HOME counts as unset; taking it would put the home folder relative to whatever the working
// directory happens to be.
static std::optional<std::string_view> usable_value(char const* value)
{
    if (!value || !*value)
        return std::nullopt;
    std::string_view text(value);
    if (!utf8::is_valid(text))
        return std::nullopt;
    return text;
}

static std::optional<std::filesystem::path> app_home_dir_from(char const* home, char const* profile)
{
    auto base = usable_value(home);
    // USERPROFILE also steps in when HOME is set but empty or not valid UTF-8.
    if (!base)
        base = usable_value(profile);
    if (!base)
        return std::nullopt;
    return std::filesystem::path(*base) / app_data_dir_name();
}

static std::optional<std::filesystem::path> logs_dir_from(char const* home, char const* profile)
{
    auto dir = app_home_dir_from(home, profile);
    if (!dir)
        return std::nullopt;
    return *dir / "logs";
}

bool is_usable_home_value(char const* value) { return usable_value(value).has_value(); }

std::optional<std::filesystem::path> app_home_dir()
{
    return app_home_dir_from(std::getenv("HOME"), std::getenv("USERPROFILE"));
}

std::optional<std::filesystem::path> logs_dir() { return logs_dir_from(std::getenv("HOME"), std::getenv("USERPROFILE")); }

// Keeps unset apart from set but empty, which a bare string could not.
auto LogsDirCache::seen(char const* value) -> Seen { return value ? Seen{true, value} : Seen{}; }

std::optional<std::filesystem::path> const& LogsDirCache::get()
{
    return get(std::getenv("HOME"), std::getenv("USERPROFILE"));
}

std::optional<std::filesystem::path> const& LogsDirCache::get(char const* home, char const* profile)
{
    // The null tests come first because a std::string must not be compared with a null pointer.
    bool same = m_filled && m_home.set == (home != nullptr) && (!home || m_home.value == home)
        && m_profile.set == (profile != nullptr) && (!profile || m_profile.value == profile);
    if (same)
        return m_dir;
    // The values are copied, since a later change of the environment may overwrite what getenv
    // pointed to.
    m_home = seen(home);
    m_profile = seen(profile);
    m_dir = logs_dir_from(home, profile);
    m_filled = true;
    return m_dir;
}

} // namespace logging
