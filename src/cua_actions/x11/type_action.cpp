#include "cua_actions/actuator_result.h"
#include "cua_actions/x11/actions.h"
#include "cua_actions/x11/clipboard_paste.h"
#include "cua_actions/x11/input_session.h"
#include "cua_actions/x11/key_strokes.h"
#include "cua_actions/x11/text_keysyms.h"

#include <cstdio>

namespace cua_actions::x11 {

bool input_method_closed() { return false; }

Json handle_type(Json const& params) { return type_text(params, input_method_closed); }

Json type_text(Json const& params, ImeProbe input_method_open)
{
    auto const text = params.is_object() ? params.find("text") : params.end();
    if (!params.is_object() || text == params.end() || !text->is_string())
        return action_failure("Missing text");
    std::string const& typed = text->get_ref<std::string const&>();
    auto const keysyms = text_keysyms(typed);
    // NB: Typed text is often a password: only its length is ever written out.
    std::fprintf(stderr, "[CUA-type-win] text_chars=%zu\n", code_point_count(typed));
    auto session = InputSession::open();
    if (!session)
        return action_failure(session.error());

    if (input_method_open()) {
        std::fputs("[CUA-type-win] IME appears open for foreground window, using clipboard paste fallback\n", stderr);
        return paste_text(*session, typed);
    }
    KeyStrokes strokes(*session);
    // A text needing more spare keys than the keymap has goes by the clipboard, whole.
    if (!strokes.prepare(keysyms)) {
        std::fputs("[CUA-type-win] not enough spare keycodes, using clipboard paste path\n", stderr);
        return paste_text(*session, typed);
    }
    for (unsigned long const keysym : keysyms) {
        strokes.send(keysym, true);
        strokes.send(keysym, false);
    }
    session->finish();
    sleep_ms(60);
    strokes.restore();
    return action_success();
}

} // namespace cua_actions::x11
