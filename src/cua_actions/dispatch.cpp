#include "cua_actions/dispatch.h"

#include "cua_actions/action_timing_log.h"
#include "cua_actions/actuator_result.h"
#include "cua_actions/powershell_action.h"
#include "cua_actions/x11/actions.h"

#include "support/str_cat.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>

namespace cua_actions {

namespace {

using ActionBody = Json (*)(Json const& params);

struct ActionEntry {
    std::string_view name;
    ActionBody body; // null: the desktop action is not part of this build
};

Json run_powershell(Json const& params) { return handle_powershell(params); }
Json left_click(Json const& params) { return x11::handle_click(params, false); }
Json right_click(Json const& params) { return x11::handle_click(params, true); }

// Names are matched exactly: no trimming, no case folding.
constexpr std::array<ActionEntry, 13> ACTION_TABLE = {{
    {"screenshot", x11::handle_screenshot},
    {"click", left_click},
    {"right_click", right_click},
    {"move", x11::handle_move},
    {"drag", x11::handle_drag},
    {"scroll", x11::handle_scroll},
    {"type", x11::handle_type},
    {"press", x11::handle_press},
    {"press_combination", x11::handle_press_combination},
    {"open_app", x11::handle_open_app},
    {"run_powershell", run_powershell},
    {"run_applescript", run_powershell}, // a second name for the same body; PowerShell runs the script
    {"check_permissions", check_permissions},
}};

Json run_action(std::string_view action, Json const& params)
{
    auto const entry = std::ranges::find(ACTION_TABLE, action, &ActionEntry::name);
    if (entry == ACTION_TABLE.end())
        return action_failure(str_cat("Unknown CUA action: ", action));
    if (!entry->body)
        return action_failure(str_cat(action, " is not available in this build"));
    try {
        return entry->body(params);
    } catch (std::exception const& error) {
        // NB: The caller must get its one result line, whatever went wrong inside an action.
        return action_failure(str_cat(action, " failed: ", error.what()));
    }
}

} // namespace

Json check_permissions(Json const&)
{
    return action_success(Json{{"accessibility", true}, {"screen_recording", true}});
}

Json dispatch(std::string_view action, Json const& params)
{
    // NB: X reports pixels as they are, so there is no DPI awareness to declare before the clock starts.
    auto const started = std::chrono::steady_clock::now();
    auto result = run_action(action, params);
    log_native_action_timing(ACTION_TABLE_LABEL, action, params, started, result);
    return result;
}

} // namespace cua_actions
