#include "logging/runtime_log_config.h"

#include "logging/app_home.h"
#include "logging/log_levels.h"
#include "logging/stderr_line.h"
#include "file_system/file_system_read.h"

#include "support/ascii.h"
#include "support/strict_json.h"
#include "support/utf8.h"

#include <algorithm>
#include <cstdlib>

namespace logging {

OrderedJson to_ordered_json(RuntimeLogConfig const& config)
{
    OrderedJson json = OrderedJson::object();
    json["logToFile"] = config.log_to_file;
    json["logLevels"] = config.log_levels;
    return json;
}

static std::optional<std::string_view> unicode_variable(char const* name)
{
    char const* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    std::string_view text(value);
    if (!utf8::is_valid(text))
        return std::nullopt;
    return text;
}

std::vector<std::string> log_levels_from_config_text(std::string_view text, std::vector<std::string> fallback)
{
    auto const parsed = strict_json::parse_outside(text);
    if (!parsed || !parsed->is_object())
        return fallback;
    Json const& config = *parsed;
    auto found = config.find("logLevels");
    if (found == config.end())
        return fallback;
    if (found->is_string())
        return parse_log_levels_csv(found->get_ref<std::string const&>());
    if (!found->is_array())
        return fallback;
    std::vector<std::string> candidates;
    for (auto const& item : *found) {
        if (item.is_string())
            candidates.push_back(item.get<std::string>());
    }
    return normalize_log_levels(candidates);
}

// Far above any settings file the program or a user writes.
static constexpr std::uint64_t MAX_CONFIG_BYTES = 1024 * 1024;

// NB: The logger takes its levels from this file, so a problem with it goes to standard error, not to the log.
static std::optional<std::string> read_config_text(std::filesystem::path const& path)
{
    auto text = file_system::read_regular_file(path, MAX_CONFIG_BYTES);
    if (text)
        return std::move(*text);
    if (!text.error().is_missing())
        write_stderr_line("config.json is not read (" + text.error().message() + "); the log levels come from the environment");
    return std::nullopt;
}

RuntimeLogConfig load_runtime_log_config()
{
    auto variable = unicode_variable("KELVO_LOG_LEVELS");
    if (!variable)
        variable = unicode_variable("KELVO_LOG_LEVEL");
    auto levels = parse_log_levels_csv(variable.value_or(""));
    if (auto home = app_home_dir()) {
        if (auto text = read_config_text(*home / "config.json"))
            levels = log_levels_from_config_text(*text, std::move(levels));
    }
    return RuntimeLogConfig{.log_to_file = true, .log_levels = normalize_log_levels(levels)};
}

PoisonableMutex<RuntimeLogConfig>& runtime_log_config_store()
{
    // Loaded once even when several threads log at the same moment; the others wait for the load. Never destroyed:
    // threads may still log while the process exits.
    static auto* RUNTIME_LOG_CONFIG = new PoisonableMutex<RuntimeLogConfig>(load_runtime_log_config());
    return *RUNTIME_LOG_CONFIG;
}

RuntimeLogConfig current_runtime_log_config()
{
    auto copy = runtime_log_config_store().with_locked([](RuntimeLogConfig const& config) { return config; });
    if (!copy)
        return load_runtime_log_config();
    return std::move(*copy);
}

RuntimeLogConfig replace_runtime_log_config(std::vector<std::string> const& levels)
{
    RuntimeLogConfig fresh{.log_to_file = true, .log_levels = normalize_log_levels(levels)};
    // A poisoned lock leaves the stored configuration alone; the caller still gets the configuration it asked for.
    (void)runtime_log_config_store().with_locked([&](RuntimeLogConfig& config) { config = fresh; });
    return fresh;
}

static bool contains(std::vector<std::string> const& levels, std::string_view level)
{
    return std::find(levels.begin(), levels.end(), level) != levels.end();
}

bool is_level_enabled(std::string_view level)
{
    auto enabled = runtime_log_config_store().with_locked(
        [&](RuntimeLogConfig const& config) { return contains(config.log_levels, level); });
    if (enabled)
        return *enabled;
    return contains(load_runtime_log_config().log_levels, level);
}

bool debug_stderr_enabled() { return debug_stderr_enabled(std::getenv("KELVO_DEBUG")); }

bool debug_stderr_enabled(char const* value)
{
    if (!value)
        return false;
    std::string_view text(value);
    return text == "1" || (text.size() == 4 && ascii::to_lower(text) == "true");
}

} // namespace logging
