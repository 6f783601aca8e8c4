#include "cua_actions/actuator_result.h"
#include "cua_actions/display_selection.h"
#include "cua_actions/displays.h"
#include "cua_actions/x11/actions.h"
#include "cua_actions/x11/click_indicator.h"
#include "cua_actions/x11/input_session.h"

#include <cmath>
#include <expected>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

namespace cua_actions::x11 {

namespace {

constexpr unsigned LEFT_BUTTON = 1;
constexpr unsigned RIGHT_BUTTON = 3;
constexpr unsigned WHEEL_AWAY = 4;
constexpr unsigned WHEEL_TOWARDS = 5;
constexpr int DRAG_STEPS = 30;
constexpr std::int64_t MAX_NOTCHES = 25;

Json const* member(Json const& params, char const* key)
{
    if (!params.is_object())
        return nullptr;
    auto const found = params.find(key);
    return found == params.end() ? nullptr : &*found;
}

// Every element a number and at least two of them; nothing otherwise.
std::optional<std::vector<double>> strict_point(Json const& params, char const* key)
{
    Json const* value = member(params, key);
    if (!value || !value->is_array() || value->size() < 2)
        return std::nullopt;
    std::vector<double> point;
    for (auto const& element : *value) {
        if (!element.is_number())
            return std::nullopt;
        point.push_back(element.get<double>());
    }
    return point;
}

// The numbers of the array, others skipped.
std::vector<double> lenient_point(Json const& array)
{
    std::vector<double> point;
    for (auto const& element : array) {
        if (element.is_number())
            point.push_back(element.get<double>());
    }
    return point;
}

std::int32_t saturate(double value)
{
    if (std::isnan(value))
        return 0;
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);
}

// The notches of `amount`: a JSON integer's low 32 bits as a signed count; anything else 5.
std::int32_t scroll_amount(Json const& params)
{
    Json const* value = member(params, "amount");
    if (!value)
        return 5;
    if (value->is_number_unsigned()) {
        auto const count = value->get<std::uint64_t>();
        if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return 5;
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(count & 0xffffffff));
    }
    if (value->is_number_integer())
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value->get<std::int64_t>() & 0xffffffff));
    return 5;
}

struct PointerStart {
    InputSession session;
    ClickPoint target;
};

// The strict `position`, converted, and the input session; else the failure result.
std::expected<PointerStart, Json> start_at_position(Json const& params)
{
    auto const point = strict_point(params, "position");
    if (!point)
        return std::unexpected(action_failure("Missing position"));
    auto session = InputSession::open();
    if (!session)
        return std::unexpected(action_failure(session.error()));
    auto const display = selected_display_of(enumerate_displays_on(session->display()), params);
    return PointerStart{std::move(*session), click_point_on(display, *point, params)};
}

} // namespace

Json handle_move(Json const& params)
{
    auto start = start_at_position(params);
    if (!start)
        return start.error();
    auto* session = &start->session;
    auto const& target = start->target;
    session->move_to(target.global_x, target.global_y);
    session->finish();
    return action_success(target.report);
}

Json handle_click(Json const& params, bool right_button)
{
    auto start = start_at_position(params);
    if (!start)
        return start.error();
    auto* session = &start->session;
    auto const& target = start->target;
    session->move_to(target.global_x, target.global_y);
    // Each pause runs from the event before it: the ring is drawn during the first one and the server is waited
    // for during the last one, so neither lengthens the click, and a late event still gets its whole pause.
    PauseClock const after_move;
    show_click_indicator(session->display(), target.global_x, target.global_y); // waits for the server, move included
    unsigned const button = right_button ? RIGHT_BUTTON : LEFT_BUTTON;
    after_move.wait_until(50);
    session->button(button, true);
    PauseClock const after_press;
    after_press.wait_until(50);
    session->button(button, false);
    PauseClock const after_release;
    session->finish();
    after_release.wait_until(100);
    return action_success(target.report);
}

Json handle_drag(Json const& params)
{
    Json const* first = member(params, "position1");
    if (!first || !first->is_array())
        return action_failure("Missing position1");
    Json const* second = member(params, "position2");
    if (!second || !second->is_array())
        return action_failure("Missing position2");
    auto const from = lenient_point(*first);
    auto const to = lenient_point(*second);
    if (from.size() < 2 || to.size() < 2)
        return action_failure("Invalid positions");
    auto session = InputSession::open();
    if (!session)
        return action_failure(session.error());
    // Each point picks its display as a lone point would, diagnostic line included.
    auto const displays = enumerate_displays_on(session->display());
    auto const start = click_point_on(selected_display_of(displays, params), from, params);
    auto const end = click_point_on(selected_display_of(displays, params), to, params);
    session->move_to(start.global_x, start.global_y);
    sleep_ms(50);
    session->button(LEFT_BUTTON, true);
    sleep_ms(50);
    double const dx = static_cast<double>(end.global_x) - start.global_x;
    double const dy = static_cast<double>(end.global_y) - start.global_y;
    for (int step = 1; step <= DRAG_STEPS; ++step) {
        double const t = static_cast<double>(step) / DRAG_STEPS;
        session->move_to(saturate(start.global_x + dx * t), saturate(start.global_y + dy * t));
        sleep_ms(10);
    }
    session->move_to(end.global_x, end.global_y);
    sleep_ms(50);
    session->button(LEFT_BUTTON, false);
    session->finish();
    return action_success(Json{{"start", start.report}, {"end", end.report}});
}

Json handle_scroll(Json const& params)
{
    auto start = start_at_position(params);
    if (!start)
        return start.error();
    auto* session = &start->session;
    auto const& target = start->target;
    std::int32_t const amount = scroll_amount(params);
    session->move_to(target.global_x, target.global_y);
    sleep_ms(50);
    std::int64_t const notches =
        amount == std::numeric_limits<std::int32_t>::min() ? 0 : std::min<std::int64_t>(std::abs(amount), MAX_NOTCHES);
    unsigned const button = amount > 0 ? WHEEL_AWAY : WHEEL_TOWARDS;
    for (std::int64_t notch = 0; notch < notches; ++notch) {
        session->button(button, true);
        session->button(button, false);
        sleep_ms(3);
    }
    session->finish();
    return action_success(target.report);
}

} // namespace cua_actions::x11
