#include "cua_actions/action_timing_log.h"

#include "logging/log_writer.h"

#include "support/ascii.h"
#include "support/str_cat.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"

#include <array>
#include <cstdlib>

namespace cua_actions {

namespace {

constexpr std::size_t SCRIPT_PREVIEW_CHARS = 120;
constexpr std::size_t ERROR_PREVIEW_CHARS = 160;

// The data keys of a result that a record keeps under the same name; `display_id` is kept as `displayId`.
constexpr std::array<char const*, 13> KEPT_RESULT_DATA = {
    "width",    "height", "sourceWidth", "sourceHeight", "scaleFactor", "normalized", "display_relative",
    "physical", "global", "screen",      "sourceScreen", "origin",      "pid",
};

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

Json member_or_null(Json const& params, char const* key)
{
    if (!params.is_object())
        return nullptr;
    auto const found = params.find(key);
    return found == params.end() ? Json(nullptr) : *found;
}

std::string_view string_member(Json const& value, char const* key)
{
    if (!value.is_object())
        return {};
    auto const found = value.find(key);
    if (found == value.end() || !found->is_string())
        return {};
    return found->get_ref<std::string const&>();
}

Json copies(Json const& params, std::initializer_list<std::pair<char const*, char const*>> keys)
{
    Json summary = Json::object();
    for (auto const& [summary_key, param_key] : keys)
        summary[summary_key] = member_or_null(params, param_key);
    return summary;
}

} // namespace

std::string preview_for_log(std::string_view text, std::size_t limit)
{
    std::size_t seen = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (is_continuation(text[at]))
            continue;
        if (seen == limit)
            return std::string(text.substr(0, at));
        ++seen;
    }
    return std::string(text);
}

std::size_t character_count(std::string_view text)
{
    std::size_t count = 0;
    for (char const c : text)
        count += is_continuation(c) ? 0 : 1;
    return count;
}

bool verbose_log_enabled()
{
    char const* value = std::getenv("KELVO_CUA_VERBOSE_LOG");
    if (!value || !utf8::is_valid(value))
        return false;
    auto const setting = ascii::to_lower(string_utils::trim_white_space(value));
    return setting == "1" || setting == "true" || setting == "yes" || setting == "on";
}

Json params_summary(std::string_view action, Json const& params)
{
    if (action == "click" || action == "right_click" || action == "move")
        return copies(params, {{"position", "position"}});
    if (action == "drag")
        return copies(params, {{"position1", "position1"}, {"position2", "position2"}});
    if (action == "scroll")
        return copies(params, {{"position", "position"}, {"amount", "amount"}});
    if (action == "type") {
        // NB: Typed text is often a password, so only its length is recorded, never a preview of it.
        return Json{{"textLength", character_count(string_member(params, "text"))}, {"textPreview", nullptr}};
    }
    if (action == "press")
        return copies(params, {{"key", "key"}});
    if (action == "press_combination")
        return copies(params, {{"key1", "key1"}, {"key2", "key2"}, {"key3", "key3"}});
    if (action == "open_app")
        return copies(params, {{"appName", "app_name"}});
    if (action == "screenshot")
        return copies(params, {{"displayId", "display_id"}, {"contentsOnly", "contents_only"}});
    if (action == "run_powershell" || action == "run_applescript") {
        auto const script = string_member(params, "script");
        return Json{{"scriptLength", character_count(script)},
                    {"scriptPreview", preview_for_log(script, SCRIPT_PREVIEW_CHARS)}};
    }
    return params;
}

Json result_summary(Json const& result)
{
    Json summary = Json::object();
    auto const ok = result.is_object() ? result.find("ok") : result.end();
    summary["ok"] = ok != result.end() && ok->is_boolean() && ok->get<bool>();
    if (result.is_object()) {
        if (auto const error = result.find("error"); error != result.end() && error->is_string())
            summary["error"] = preview_for_log(error->get_ref<std::string const&>(), ERROR_PREVIEW_CHARS);
        auto const data = result.find("data");
        if (data != result.end() && data->is_object()) {
            for (char const* key : KEPT_RESULT_DATA) {
                if (auto const found = data->find(key); found != data->end())
                    summary[key] = *found;
            }
            if (auto const found = data->find("display_id"); found != data->end())
                summary["displayId"] = *found;
        }
    }
    return summary;
}

Json timing_data(std::string_view action, Json const& params, std::chrono::milliseconds duration, Json const& result)
{
    auto const milliseconds = static_cast<std::uint64_t>(duration.count());
    return Json{
        {"action", action},
        {"durationMs", milliseconds},
        {"durationSeconds", static_cast<double>(milliseconds) / 1000.0},
        {"params", params_summary(action, params)},
        {"result", result_summary(result)},
    };
}

void log_native_action_timing(std::string_view label, std::string_view action, Json const& params,
                              std::chrono::steady_clock::time_point started, Json const& result)
{
    auto const duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    bool const succeeded = result.is_object() && result.value("ok", Json()) == Json(true);
    if (succeeded && !verbose_log_enabled())
        return;
    auto const message = str_cat("CUA native action ", action, succeeded ? " completed" : " failed", " in ",
                                 static_cast<std::uint64_t>(duration.count()), "ms");
    Json const data = timing_data(action, params, duration, result);
    logging::LogInputView const input{
        .level = succeeded ? "info" : "warn",
        .source = logging::NATIVE_SOURCE,
        .component = label,
        .event = "cua.action.timing",
        .message = message,
        .mode = "cua",
        .target = action,
        .data = &data,
    };
    (void)logging::write_log(input); // a record that cannot be written is lost; the action's answer stands
}

} // namespace cua_actions
