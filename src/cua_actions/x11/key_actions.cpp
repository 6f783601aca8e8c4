#include "cua_actions/actuator_result.h"
#include "cua_actions/x11/actions.h"
#include "cua_actions/x11/input_session.h"
#include "cua_actions/x11/key_names.h"
#include "cua_actions/x11/keyboard_map.h"
#include "cua_actions/x11/key_strokes.h"

#include "support/str_cat.h"

#include <X11/keysym.h>

#include <algorithm>
#include <vector>

namespace cua_actions::x11 {

namespace {

// The modifier keysym of a normalised combination name; nothing for other names.
std::optional<unsigned long> modifier_keysym(std::string_view name)
{
    if (name == "ctrl" || name == "control")
        return XK_Control_L;
    if (name == "shift")
        return XK_Shift_L;
    if (name == "option")
        return XK_Alt_L;
    if (name == "win" || name == "super")
        return XK_Super_L;
    return std::nullopt;
}

} // namespace

Json handle_press(Json const& params)
{
    auto const key = params.is_object() ? params.find("key") : params.end();
    if (!params.is_object() || key == params.end() || !key->is_string())
        return action_failure("Missing key");
    std::string const name = normalise_press_name(key->get<std::string>());
    auto const keysym = key_name_keysym(name);
    if (!keysym)
        return action_failure(str_cat("Unknown key: ", name));
    auto session = InputSession::open();
    if (!session)
        return action_failure(session.error());
    KeyStrokes strokes(*session);
    unsigned long const keys[] = {*keysym};
    if (!strokes.prepare(keys))
        return action_failure(str_cat("Cannot send key: ", name));
    strokes.send(*keysym, true);
    sleep_ms(50);
    strokes.send(*keysym, false);
    session->finish();
    return action_success();
}

Json handle_press_combination(Json const& params)
{
    std::vector<std::string> names;
    for (char const* member : {"key1", "key2", "key3"}) {
        if (!params.is_object())
            break;
        auto const found = params.find(member);
        if (found != params.end() && found->is_string())
            names.push_back(normalise_combination_name(found->get<std::string>()));
    }
    if (names.size() < 2)
        return action_failure("Need at least 2 keys");
    std::vector<unsigned long> modifiers;
    std::vector<unsigned long> mains;
    for (auto const& name : names) {
        if (auto const modifier = modifier_keysym(name))
            modifiers.push_back(*modifier);
        else if (auto const keysym = key_name_keysym(name))
            mains.push_back(*keysym);
    }
    if (mains.empty()) {
        if (auto const keysym = key_name_keysym(names.back()))
            mains.push_back(*keysym);
    }
    // NB: Answering success for a combination that pressed nothing would hide the agent's mistake.
    if (modifiers.empty() && mains.empty())
        return action_failure(str_cat("Unknown key: ", names.front()));
    auto session = InputSession::open();
    if (!session)
        return action_failure(session.error());
    KeyStrokes strokes(*session);
    std::vector<unsigned long> all = modifiers;
    all.insert(all.end(), mains.begin(), mains.end());
    if (!strokes.prepare(all))
        return action_failure(str_cat("Cannot send key: ", names.front()));
    for (unsigned long const keysym : modifiers)
        strokes.send(keysym, true);
    sleep_ms(20);
    for (unsigned long const keysym : mains)
        strokes.send(keysym, true);
    sleep_ms(50);
    for (auto keysym = mains.rbegin(); keysym != mains.rend(); ++keysym)
        strokes.send(*keysym, false);
    sleep_ms(20);
    for (auto keysym = modifiers.rbegin(); keysym != modifiers.rend(); ++keysym)
        strokes.send(*keysym, false);
    session->finish();
    return action_success();
}

} // namespace cua_actions::x11
