#include "attachments/attachment_parse.h"

#include "core/command_state/pending_response_registries.h"
#include "core/command_state/response_families.h"
#include "gateway/client/attachment_parse_frame.h"
#include "gateway/client/command_id.h"
#include "gateway/runtime/command_dispatch.h"
#include "runtime/reply_slot.h"
#include "support/unicode_trim.h"

#include <cstdlib>
#include <vector>

namespace attachments {

namespace {

// The wait's own failure texts, shared with the table's other waiters.
constexpr command_state::ResponseFamily const& FAMILY = command_state::ATTACHMENT_PARSE_FAMILY;

std::optional<std::string_view> string_at(Json const& object, std::string_view key)
{
    if (!object.is_object())
        return std::nullopt;
    auto member = object.find(key);
    if (member == object.end() || !member->is_string())
        return std::nullopt;
    return std::string_view(member->get_ref<std::string const&>());
}

// The parent by component, as the file system sees it: "." parts and repeated or trailing slashes vanish, and the
// root has no parent.
std::optional<std::string> parent_of_absolute(std::string_view path)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start < path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        auto const part = path.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    if (parts.empty())
        return std::nullopt;
    std::string parent = "/";
    for (std::size_t index = 0; index + 1 < parts.size(); ++index) {
        if (index > 0)
            parent.push_back('/');
        parent.append(parts[index]);
    }
    return parent;
}

std::optional<ParserTimeout::rep> parse_positive_millis(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    ParserTimeout::rep value = 0;
    for (char const c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto const digit = ParserTimeout::rep(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    if (value == 0)
        return std::nullopt;
    return value;
}

// None when now + timeout lies beyond what the steady clock can represent: the wait then has no deadline.
std::optional<std::chrono::steady_clock::time_point> deadline_after(ParserTimeout timeout)
{
    auto const now = std::chrono::steady_clock::now();
    auto const room = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::time_point::max() - now);
    if (room.count() < 0 || timeout.count() > std::uint64_t(room.count()))
        return std::nullopt;
    return now + std::chrono::milliseconds(std::int64_t(timeout.count()));
}

} // namespace

std::optional<std::string> infer_attachment_parse_work_dir(Json const& attachment)
{
    std::optional<std::string_view> path;
    if (attachment.is_object()) {
        if (auto local_file = attachment.find("localFile"); local_file != attachment.end())
            path = string_at(*local_file, "path");
    }
    if (!path)
        path = string_at(attachment, "path");
    if (!path)
        return std::nullopt;
    auto const trimmed = string_utils::trim_white_space(*path);
    if (!trimmed.starts_with('/'))
        return std::nullopt;
    auto parent = parent_of_absolute(trimmed);
    if (!parent || string_utils::trim_white_space(*parent).empty())
        return std::nullopt;
    return parent;
}

ParserTimeout parse_attachment_parser_timeout(std::optional<std::string_view> setting)
{
    if (!setting)
        return DEFAULT_ATTACHMENT_PARSER_TIMEOUT;
    auto const millis = parse_positive_millis(string_utils::trim_white_space(*setting));
    return millis ? ParserTimeout(*millis) : DEFAULT_ATTACHMENT_PARSER_TIMEOUT;
}

ParserTimeout effective_attachment_parser_timeout()
{
    char const* setting = std::getenv(ATTACHMENT_PARSER_TIMEOUT_VARIABLE);
    return parse_attachment_parser_timeout(setting ? std::optional<std::string_view>(setting) : std::nullopt);
}

std::string attachment_parse_error_message(Json const& reply)
{
    if (auto parse_error = string_at(reply, "parseError"))
        return std::string(*parse_error);
    if (auto error = string_at(reply, "error"))
        return std::string(*error);
    return "Gateway attachment.parse failed";
}

void clear_pending_attachment_parse_response(std::string_view command_id)
{
    command_state::clear_pending_attachment_parse_response(command_id);
}

std::expected<Json, std::string> parse_attachment_for_context(gateway_runtime::GatewayRuntimeState& state,
                                                              Json attachment, std::optional<std::string> session_id)
{
    std::string const command_id =
        gateway_client::next_gateway_command_id(gateway_client::ATTACHMENT_PARSE_COMMAND_PREFIX);
    auto const work_dir = infer_attachment_parse_work_dir(attachment);
    auto frame = gateway_client::build_attachment_parse_frame(
        std::move(attachment), work_dir ? std::optional<std::string_view>(*work_dir) : std::nullopt,
        session_id ? std::optional<std::string_view>(*session_id) : std::nullopt, command_id);
    if (!frame)
        return std::unexpected(std::move(frame.error()));

    auto [sender, receiver] = runtime::make_reply_slot<Json>();
    if (!command_state::pending_attachment_parse_response_state().insert(command_id, std::move(sender)))
        return std::unexpected(std::string(FAMILY.lock_failure.message));
    if (auto dispatched = gateway_runtime::dispatch_gateway_frame(state, std::move(*frame)); !dispatched) {
        clear_pending_attachment_parse_response(command_id);
        return std::unexpected(std::move(dispatched.error()));
    }

    auto const deadline = deadline_after(effective_attachment_parser_timeout());
    auto reply = deadline ? receiver.wait_until(*deadline) : receiver.wait();
    if (!reply) {
        // The router removes the entry when it delivers; a wait that ended without a reply removes it here.
        clear_pending_attachment_parse_response(command_id);
        switch (reply.error()) {
        case runtime::SlotError::TimedOut:
            return std::unexpected(std::string(FAMILY.timed_out.message));
        case runtime::SlotError::Closed:
            return std::unexpected(std::string(FAMILY.channel_closed.message));
        }
        std::unreachable();
    }
    if (auto status = string_at(*reply, "status"); status && *status == "ready")
        return std::move(*reply);
    return std::unexpected(attachment_parse_error_message(*reply));
}

} // namespace attachments
