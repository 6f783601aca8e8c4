// The common shape of a Gateway-backed command body: make the command identifier from the command's prefix, build
// the frame with it, then either queue the frame and answer null at once, or hand it to a family wait and answer
// the reply. A builder refusal ends the call with the builder's text; its sequence number stays spent and nothing
// is registered or sent. Used from the commands' pool tasks.
#pragma once

#include "core/bridge/command_context.h"
#include "core/bridge/command_error.h"
#include "gateway/client/command_id.h"
#include "support/json.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace gateway_runtime {
class GatewayRuntimeState;
}

namespace gateway_commands {

// What a waiting command receives: the Gateway's data (null when it sent none) or an error text.
using QueryOutcome = std::expected<Json, std::string>;

// The same for data that may come as the text the frame reader read it straight into (the configuration).
using DataOutcome = std::expected<std::variant<Json, ReadyJson>, std::string>;

// The reply value as the command's result, or the text as its failure.
[[nodiscard]] CommandResult answer_outcome(QueryOutcome outcome);
[[nodiscard]] CommandResult answer_outcome(DataOutcome outcome);

// Queues the frame; null once it is queued, else the dispatch text.
[[nodiscard]] CommandResult dispatch_and_answer_null(gateway_runtime::GatewayRuntimeState& state, Json frame);

// An optional text argument as the builders take it; the view borrows from `text`.
[[nodiscard]] inline std::optional<std::string_view> view_of(std::optional<std::string> const& text)
{
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// An optional text argument (absent and null are not given) and an optional flag (absent and null are false).
[[nodiscard]] inline std::optional<std::string> optional_text(CommandContext const& context, std::string_view key)
{
    return context.get_optional<std::string>(key);
}
[[nodiscard]] inline bool flag(CommandContext const& context, std::string_view key)
{
    return context.get_optional<bool>(key).value_or(false);
}
// An optional JSON argument, moved out of the context: none when absent or null.
[[nodiscard]] inline std::optional<Json> optional_json(CommandContext& context, std::string_view key)
{
    if (context.value(key).is_null())
        return std::nullopt;
    return context.take(key);
}

// `build(command_id)` answers the frame (Json) or a refusal (std::expected<Json, std::string>); `send(command_id,
// frame)` queues it and answers the command.
template <class Build, class Send>
[[nodiscard]] CommandResult run_gateway_command(std::string_view prefix, Build&& build, Send&& send)
{
    std::string command_id = gateway_client::next_gateway_command_id(prefix);
    std::expected<Json, std::string> frame = std::forward<Build>(build)(std::string_view(command_id));
    if (!frame)
        return command_failure(std::move(frame.error()));
    return std::forward<Send>(send)(std::move(command_id), std::move(*frame));
}

// The fire-and-forget form.
template <class Build>
[[nodiscard]] CommandResult fire_and_forget_command(gateway_runtime::GatewayRuntimeState& state,
                                                    std::string_view prefix, Build&& build)
{
    return run_gateway_command(prefix, std::forward<Build>(build), [&state](std::string, Json frame) {
        return dispatch_and_answer_null(state, std::move(frame));
    });
}

// The fire-and-forget form that answers the command identifier (a JSON string) once the frame is queued, so the
// page can match the Gateway's later reply among its events.
[[nodiscard]] CommandResult dispatch_and_answer_id(gateway_runtime::GatewayRuntimeState& state,
                                                   std::string command_id, Json frame);

template <class Build>
[[nodiscard]] CommandResult id_answering_command(gateway_runtime::GatewayRuntimeState& state,
                                                 std::string_view prefix, Build&& build)
{
    return run_gateway_command(prefix, std::forward<Build>(build), [&state](std::string command_id, Json frame) {
        return dispatch_and_answer_id(state, std::move(command_id), std::move(frame));
    });
}

} // namespace gateway_commands
