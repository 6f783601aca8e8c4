#include "cua_actions/actuator_result.h"
#include "cua_actions/display_selection.h"
#include "cua_actions/x11/actions.h"
#include "cua_actions/x11/app_index.h"
#include "cua_actions/x11/exec_line.h"
#include "cua_actions/x11/input_session.h"
#include "cua_actions/x11/window_list.h"

#include "platform/x11/display_connection.h"
#include "platform/x11/window_properties.h"
#include "support/unicode_trim.h"
#include "support/str_cat.h"

#include <X11/Xlib.h>

#include <algorithm>

namespace cua_actions::x11 {

namespace {


bool launch_entry(WinAppEntry const& entry)
{
    if (!entry.shortcut_path.empty()) {
        if (auto const exec = desktop_entry_exec(entry.shortcut_path)) {
            if (auto const argv = split_exec_line(*exec); argv && spawn_detached(*argv))
                return true;
        }
    }
    if (entry.executable.empty())
        return false;
    std::vector<std::string> argv = {entry.executable};
    if (!string_utils::trim_white_space(entry.arguments).empty()) {
        auto const words = split_exec_line(entry.arguments);
        if (!words)
            return false;
        argv.insert(argv.end(), words->begin(), words->end());
    }
    return spawn_detached(argv).has_value();
}

Json open_app_success(Display* display, TopWindow const& window, std::string const& requested,
                      std::string const& launched, Json const& params)
{
    if (platform_x11::is_iconic(display, window.id) || is_maximised(display, window.id)) {
        restore_window(display, window.id);
        sleep_ms(80);
    }
    WinDisplay const target = selected_display(params);
    WindowSize size = window_size(display, window.id)
                          .value_or(WindowSize{static_cast<std::int32_t>(target.width * 0.8),
                                               static_cast<std::int32_t>(target.height * 0.8)});
    std::int32_t const width = std::max(320, std::min(size.width, std::max(target.width, 320)));
    std::int32_t const height = std::max(240, std::min(size.height, std::max(target.height, 240)));
    move_resize(display, window.id, target.x + std::max(target.width - width, 0) / 2,
                target.y + std::max(target.height - height, 0) / 2, width, height);
    maximise(display, window.id, target.x, target.y, target.width, target.height);
    sleep_ms(160);
    XMapRaised(display, window.id);
    XSync(display, False);

    // NB: X has no foreground lock; only a window manager that keeps refusing leaves the window unfocused.
    bool focused = false;
    for (int attempt = 0; attempt < 6 && !focused; ++attempt) {
        request_focus(display, window.id);
        XSync(display, False);
        sleep_ms(120);
        focused = focused_window(display) == window.id;
    }
    (void)platform_x11::take_x_error();
    unsigned long const foreground = focused_window(display);
    Json data{
        {"pid", platform_x11::window_pid(display, window.id)},
        {"app_name", launched},
        {"target_title", platform_x11::window_title(display, window.id)},
        {"foreground_title", foreground ? platform_x11::window_title(display, foreground) : std::string()},
        {"focused", focused},
        {"maximized", true},
    };
    if (focused)
        return action_success(std::move(data));
    auto result = action_failure(str_cat("Application '", requested, "' opened but did not receive foreground focus"));
    result["data"] = std::move(data);
    return result;
}

} // namespace

std::vector<std::string> win_window_search_terms(std::string const& app_name, WinAppEntry const* entry)
{
    std::vector<std::string> candidates;
    if (entry)
        candidates.push_back(entry->name);
    candidates.push_back(app_name);
    for (auto const& alias : win_app_alias_names(app_name))
        candidates.push_back(alias);
    std::vector<std::string> terms;
    for (auto const& candidate : candidates) {
        std::string term = std::string(string_utils::trim_white_space(candidate));
        if (!term.empty() && std::ranges::find(terms, term) == terms.end())
            terms.push_back(std::move(term));
    }
    return terms;
}

Json handle_open_app(Json const& params)
{
    auto const member = params.is_object() ? params.find("app_name") : params.end();
    if (!params.is_object() || member == params.end() || !member->is_string())
        return action_failure("Missing app_name");
    std::string const app_name = member->get<std::string>();
    auto connection = platform_x11::open_display();
    if (!connection)
        return action_failure("Cannot open X display");
    Display* display = connection.get();

    if (auto const open = find_window_any(display, win_window_search_terms(app_name, nullptr)))
        return open_app_success(display, *open, app_name, app_name, params);

    auto resolved = win_resolve_app(app_name, win_get_app_index(false));
    if (!resolved)
        resolved = win_resolve_app(app_name, win_get_app_index(true));
    std::string const launched = resolved ? resolved->name : app_name;
    auto const terms = win_window_search_terms(app_name, resolved ? &*resolved : nullptr);
    bool const started = resolved ? launch_entry(*resolved) : spawn_detached({app_name}).has_value();
    if (!started)
        return action_failure(str_cat("Application '", app_name, "' not found or cannot be launched"));

    std::optional<TopWindow> window;
    for (int look = 0; look < 8 && !window; ++look) {
        sleep_ms(400);
        window = find_window_any(display, terms);
    }
    if (!window)
        window = find_window_any(display, terms);
    if (!window)
        return action_failure(str_cat("Application '", launched, "' started but no visible window was found"));
    return open_app_success(display, *window, app_name, launched, params);
}

} // namespace cua_actions::x11
