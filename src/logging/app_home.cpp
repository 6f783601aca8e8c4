#include "logging/app_home.h"

#include "logging/ascii_text.h"
#include "logging/build_settings.h"

#include "support/unicode_trim.h"

#include <cstdlib>

namespace logging {

static std::string normalized_setting(std::string_view value)
{
    return ascii_lower(string_utils::trim_white_space(value));
}

std::string_view app_data_dir_name_for(std::string_view edition, std::string_view environment)
{
    auto edition_word = normalized_setting(edition);
    bool enterprise = edition_word == "enterprise" || edition_word == "biz" || edition_word == "business";
    auto environment_word = normalized_setting(environment);
    bool production = environment_word.empty() || environment_word == "prod" || environment_word == "production";
    if (enterprise)
        return production ? ".kelvo-enterprise" : ".kelvo-enterprise-test";
    return production ? ".kelvo" : ".kelvo-test";
}

std::string_view app_data_dir_name() { return app_data_dir_name_for(BUILD_EDITION, BUILD_ENVIRONMENT); }

// NB: An empty HOME counts as unset; taking it would put the home folder relative to whatever the working
// directory happens to be.
static std::optional<std::string_view> usable_variable(char const* name)
{
    char const* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    std::string_view text(value);
    if (!string_utils::is_valid_utf8(text))
        return std::nullopt;
    return text;
}

std::optional<std::filesystem::path> app_home_dir()
{
    auto base = usable_variable("HOME");
    if (!base)
        base = usable_variable("USERPROFILE");
    if (!base)
        return std::nullopt;
    return std::filesystem::path(*base) / app_data_dir_name();
}

std::optional<std::filesystem::path> logs_dir()
{
    auto home = app_home_dir();
    if (!home)
        return std::nullopt;
    return *home / "logs";
}

auto LogsDirCache::seen(char const* name) -> Seen
{
    char const* value = std::getenv(name);
    return value ? Seen{true, value} : Seen{};
}

std::optional<std::filesystem::path> const& LogsDirCache::get()
{
    char const* home = std::getenv("HOME");
    char const* profile = std::getenv("USERPROFILE");
    bool same = m_filled && m_home.set == (home != nullptr) && (!home || m_home.value == home)
        && m_profile.set == (profile != nullptr) && (!profile || m_profile.value == profile);
    if (same)
        return m_dir;
    m_home = seen("HOME");
    m_profile = seen("USERPROFILE");
    m_dir = logs_dir();
    m_filled = true;
    return m_dir;
}

} // namespace logging
