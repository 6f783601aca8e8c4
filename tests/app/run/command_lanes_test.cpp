// Where the bound bodies run keeps calls on one shared state in the order they arrived: the synchronous and
// inline commands of each state run all on the event loop (one after the other) or all in one lane, never some
// here and some there, where a later call could overtake an earlier one.
#include "core/bridge/command_table.h"
#include "app/run/command_registration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace {

// Where a body runs, as far as ordering goes: on the event loop, in a lane, or unordered on the pool.
std::string place_of(CommandBinding const& binding)
{
    if (binding.run_on == RunOn::Caller)
        return "event loop";
    if (binding.lane == CommandLane::None)
        return "blocking pool, unordered";
    return "lane " + std::to_string(static_cast<int>(binding.lane));
}

TEST(CommandLanes, EachSharedStatesSynchronousCommandsRunInOnePlace)
{
    std::map<std::string_view, std::string> places;
    for (auto const& bindings : app_run::all_command_bindings()) {
        for (auto const& binding : bindings)
            places[binding.name] = place_of(binding);
    }
    std::map<int, std::set<std::string>> by_state; // state -> "place: command"
    for (auto const& spec : command_table::all()) {
        if (spec.kind == CommandKind::Asynchronous)
            continue;
        for (auto const& arg : spec.args) {
            if (arg.source != ArgSource::State)
                continue;
            auto const place = places.find(spec.name); // a command without a body answers on the event loop
            by_state[static_cast<int>(arg.state)].insert(place == places.end() ? "event loop" : place->second);
        }
    }
    for (auto const& [state, seen] : by_state) {
        EXPECT_EQ(seen.size(), 1u) << "state " << state << " is reached from " << testing::PrintToString(seen);
        EXPECT_EQ(seen.count("blocking pool, unordered"), 0u) << "state " << state;
    }
    EXPECT_EQ(by_state[static_cast<int>(StateType::RendererFsAccess)],
              (std::set<std::string>{place_of({.name = "", .body = nullptr, .run_on = RunOn::BlockingPool,
                                               .lane = CommandLane::RendererFiles})}));
}

TEST(CommandLanes, AsynchronousCommandsOfTheRendererGrantsStartFromTheirLane)
{
    std::map<std::string_view, CommandLane> lanes;
    for (auto const& bindings : app_run::all_command_bindings()) {
        for (auto const& binding : bindings)
            lanes[binding.name] = binding.lane;
    }
    for (auto const& spec : command_table::all()) {
        bool const takes_grants = std::ranges::any_of(spec.args, [](ArgSpec const& arg) {
            return arg.source == ArgSource::State && arg.state == StateType::RendererFsAccess;
        });
        if (spec.kind == CommandKind::Asynchronous && takes_grants) {
            EXPECT_EQ(lanes[spec.name], CommandLane::RendererFiles) << spec.name;
        }
    }
}

TEST(CommandLanes, TheKeyStoresSixCommandsShareItsLane)
{
    std::set<std::string> seen;
    for (auto const& bindings : app_run::all_command_bindings()) {
        for (auto const& binding : bindings) {
            if (binding.name.find("api_key") != std::string_view::npos && !binding.name.starts_with("corvenath_"))
                seen.insert(std::string(binding.name) + ": " + place_of(binding));
        }
    }
    auto const lane = place_of({.name = "", .body = nullptr, .run_on = RunOn::BlockingPool, .lane = CommandLane::KeyStore});
    EXPECT_EQ(seen, (std::set<std::string>{"get_api_key: " + lane, "get_api_key_for_env: " + lane,
                                           "has_api_key: " + lane,
                                           "save_api_key: " + lane, "save_api_key_for_env: " + lane}));
}

} // namespace
