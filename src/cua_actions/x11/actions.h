// The desktop action bodies on X11, one per action name of the action table. Each takes the request's `params`
// and returns the result object; failures are results, never exceptions of their own. The request thread.
#pragma once

#include "support/json.h"

namespace cua_actions::x11 {

[[nodiscard]] Json handle_screenshot(Json const& params);
[[nodiscard]] Json handle_move(Json const& params);
[[nodiscard]] Json handle_click(Json const& params, bool right_button);
[[nodiscard]] Json handle_drag(Json const& params);
[[nodiscard]] Json handle_scroll(Json const& params);
[[nodiscard]] Json handle_press(Json const& params);
[[nodiscard]] Json handle_press_combination(Json const& params);
[[nodiscard]] Json handle_type(Json const& params);
[[nodiscard]] Json handle_open_app(Json const& params);

// Whether an input method is open in the focused window, which would turn typed keys into something else.
using ImeProbe = bool (*)();
// X offers no view of another client's input method: the probe of `handle_type` always answers closed.
[[nodiscard]] bool input_method_closed();
// "type" with the given probe; an open input method sends the text by the clipboard.
[[nodiscard]] Json type_text(Json const& params, ImeProbe input_method_open);

} // namespace cua_actions::x11
