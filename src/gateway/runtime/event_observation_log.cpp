#include "gateway/runtime/event_observation_log.h"

#include "gateway/runtime/frame_accessors.h"
#include "gateway/runtime/gateway_log.h"
#include "support/str_cat.h"

#include <span>
#include <string_view>

namespace gateway_runtime {

namespace {

// How one value of `payload.data` prints.
enum class Print { Text, Bool, Number, Count, Bytes };

struct Field {
    std::string_view label; // printed as label=value
    std::string_view key;   // member of `payload.data`
    Print print = Print::Text;
};

std::string print_value(Json const* value, Print print)
{
    switch (print) {
    case Print::Text:
        return value && value->is_string() ? value->get<std::string>() : std::string("-");
    case Print::Bool:
        return json_bool(value);
    case Print::Number:
        return json_number(value);
    case Print::Count:
        return json_array_len(value);
    case Print::Bytes:
        return json_string_len(value);
    }
    std::unreachable();
}


constexpr Field MCP_OAUTH_FIELDS[] = {
    {"server", "name", Print::Text}, {"ok", "ok", Print::Bool}, {"cancelled", "cancelled", Print::Bool},
    {"error", "error", Print::Text}};
constexpr Field COMPACTED_FIELDS[] = {
    {"sessionId", "sessionId", Print::Text},
    {"ok", "ok", Print::Bool},
    {"beforeMessages", "beforeMessages", Print::Number},
    {"afterMessages", "afterMessages", Print::Number},
    {"messagesSummarized", "messagesSummarized", Print::Number},
    {"tokensBefore", "tokensBefore", Print::Number},
    {"tokensAfter", "tokensAfter", Print::Number},
    {"tokensFreed", "tokensFreed", Print::Number}};
constexpr Field REVERTED_FIELDS[] = {{"sessionId", "sessionId", Print::Text},
                                     {"ok", "ok", Print::Bool},
                                     {"messageIndex", "messageIndex", Print::Number},
                                     {"afterMessages", "afterMessages", Print::Number}};
constexpr Field PLANNING_FIELDS[] = {{"sessionId", "sessionId", Print::Text}, {"enabled", "enabled", Print::Bool}};
constexpr Field MICROCOMPACT_FIELDS[] = {
    {"sessionId", "sessionId", Print::Text}, {"turnId", "turnId", Print::Text},   {"mode", "mode", Print::Text},
    {"source", "source", Print::Text},       {"step", "step", Print::Number},     {"pruned", "pruned", Print::Number},
    {"savedChars", "savedChars", Print::Number}, {"marker", "marker", Print::Text}};
constexpr Field TEST_CONFIG_FIELDS[] = {{"ok", "ok", Print::Bool}, {"errors", "errors", Print::Count}};
constexpr Field DRY_RUN_FIELDS[] = {{"requestId", "requestId", Print::Text}, {"ok", "ok", Print::Bool},
                                    {"exitCode", "exitCode", Print::Number}, {"stdoutBytes", "stdout", Print::Bytes},
                                    {"stderrBytes", "stderr", Print::Bytes}, {"error", "error", Print::Text}};
constexpr Field STDERR_RESULT_FIELDS[] = {{"server", "name", Print::Text},
                                          {"requestId", "requestId", Print::Text},
                                          {"ok", "ok", Print::Bool},
                                          {"lines", "lines", Print::Count}};
constexpr Field WHICH_RESULT_FIELDS[] = {{"requestId", "requestId", Print::Text},
                                         {"command", "command", Print::Text},
                                         {"exists", "exists", Print::Bool},
                                         {"resolved", "resolved", Print::Text}};

std::span<Field const> fields_of(std::string_view name)
{
    if (name == "mcp.oauth.start" || name == "mcp.oauth.result" || name == "mcp.oauth.failed" ||
        name == "mcp.oauth.complete")
        return MCP_OAUTH_FIELDS;
    if (name == "session.compacted")
        return COMPACTED_FIELDS;
    if (name == "session.reverted")
        return REVERTED_FIELDS;
    if (name == "planning.changed")
        return PLANNING_FIELDS;
    if (name == "context.microcompact")
        return MICROCOMPACT_FIELDS;
    if (name == "mcp.test_config_result")
        return TEST_CONFIG_FIELDS;
    if (name == "mcp.dry_run_result")
        return DRY_RUN_FIELDS;
    if (name == "mcp.stderr_result")
        return STDERR_RESULT_FIELDS;
    if (name == "mcp.which_result")
        return WHICH_RESULT_FIELDS;
    return {};
}

std::string trace_id(Json const& frame, Json const* payload)
{
    if (auto const* own = find_member(&frame, "traceId"))
        return own->is_string() ? own->get<std::string>() : std::string("-");
    return string_member(payload, "traceId").value_or("-");
}

} // namespace

std::optional<std::string> observed_event_text(std::uint32_t pid, Json const& frame)
{
    if (frame_type(frame) != "event")
        return std::nullopt;
    auto const* payload = find_member(&frame, "payload");
    auto name = string_member(payload, "name");
    if (!name)
        return std::nullopt;
    auto const fields = fields_of(*name);
    if (fields.empty())
        return std::nullopt;
    auto const* data = find_member(payload, "data");
    auto text = str_cat("Gateway runtime event observed name=", *name, " pid=", pid,
                        " commandId=", string_member(&frame, "commandId").value_or("-"),
                        " traceId=", trace_id(frame, payload));
    for (auto const& field : fields)
        text += str_cat(" ", field.label, "=", print_value(find_member(data, field.key), field.print));
    return text;
}

void log_observed_event(std::uint32_t pid, Json const& frame)
{
    if (auto text = observed_event_text(pid, frame))
        log_info(*text);
}

} // namespace gateway_runtime
