#include "gateway/commands/session_queries.h"

#include "gateway/client/session_frames.h"
#include "gateway/commands/session_query_dispatch.h"
#include "gateway/runtime/runtime_state.h"
#include "support/str_cat.h"
#include "support/unicode_trim.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gateway_commands {

using gateway_runtime::GatewayRuntimeState;

namespace {

constexpr std::string_view QUERY_INVALID_CODE = "runtime-gateway.session_query.invalid";

// A required text, trimmed; blank ones are refused with the command's own words.
struct RequiredText {
    std::string value;
    bool blank() const { return value.empty(); }
};

RequiredText required_text(CommandContext const& context, std::string_view key)
{
    return RequiredText{std::string(string_utils::trim_white_space(context.get<std::string>(key)))};
}

CommandResult blank_refusal(std::string_view command, std::string_view key)
{
    return session_refusal(QUERY_INVALID_CODE, str_cat("Gateway ", command, " requires a non-empty ", key));
}

std::optional<std::uint32_t> count(CommandContext const& context, std::string_view key)
{
    return context.get_optional<std::uint32_t>(key);
}

template <class Build>
CommandResult query(CommandContext& context, std::string_view prefix, Build&& build)
{
    return session_query_command(context.state<GatewayRuntimeState>(), prefix, QUERY_INVALID_CODE,
                                 std::forward<Build>(build));
}

} // namespace

CommandResult list_sessions(CommandContext& context)
{
    auto const search = optional_text(context, "query");
    auto const limit = count(context, "limit");
    auto const mode = optional_text(context, "mode");
    auto const modes = context.get_optional<std::vector<std::string>>("modes");
    auto const scope_work_dir = optional_text(context, "scopeWorkDir");
    auto const include_all = context.get_optional<bool>("includeAll");
    return query(context, "desktop_session_list", [&](std::string_view id) {
        return gateway_client::build_session_list_frame(view_of(search), limit, view_of(mode), modes,
                                                        view_of(scope_work_dir), include_all, id);
    });
}

CommandResult load_session(CommandContext& context)
{
    auto const session_id = required_text(context, "sessionId");
    auto const cursor = optional_text(context, "cursor");
    auto const limit = count(context, "limit");
    auto const max_bytes = count(context, "maxBytes");
    if (session_id.blank())
        return blank_refusal("load_session", "sessionId");
    return query(context, "desktop_session_display_page", [&](std::string_view id) {
        return gateway_client::build_session_display_page_frame(session_id.value, view_of(cursor), limit, max_bytes,
                                                                id);
    });
}

CommandResult load_session_content(CommandContext& context)
{
    auto const session_id = required_text(context, "sessionId");
    auto const cursor = required_text(context, "cursor");
    auto const max_bytes = count(context, "maxBytes");
    if (session_id.blank())
        return blank_refusal("load_session_content", "sessionId");
    if (cursor.blank())
        return blank_refusal("load_session_content", "cursor");
    return query(context, "desktop_session_display_content", [&](std::string_view id) {
        return gateway_client::build_session_display_content_frame(session_id.value, cursor.value, max_bytes, id);
    });
}

CommandResult load_session_display_context(CommandContext& context)
{
    auto const session_id = required_text(context, "sessionId");
    auto const locator = required_text(context, "locator");
    auto const max_bytes = count(context, "maxBytes");
    if (session_id.blank())
        return blank_refusal("load_session_display_context", "sessionId");
    if (locator.blank())
        return blank_refusal("load_session_display_context", "locator");
    return query(context, "desktop_session_display_context", [&](std::string_view id) {
        return gateway_client::build_session_display_context_frame(session_id.value, locator.value, max_bytes, id);
    });
}

CommandResult search_session_display(CommandContext& context)
{
    auto const session_id = required_text(context, "sessionId");
    auto const search = required_text(context, "query");
    auto const cursor = optional_text(context, "cursor");
    auto const limit = count(context, "limit");
    auto const max_scan_bytes = count(context, "maxScanBytes");
    if (session_id.blank())
        return blank_refusal("search_session_display", "sessionId");
    if (search.blank())
        return blank_refusal("search_session_display", "query");
    return query(context, "desktop_session_display_search", [&](std::string_view id) {
        return gateway_client::build_session_display_search_frame(session_id.value, search.value, view_of(cursor),
                                                                  limit, max_scan_bytes, id);
    });
}

} // namespace gateway_commands
