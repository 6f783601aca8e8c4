#include "gateway/runtime/reply_resolution.h"

#include "core/command_state/pending_response_registries.h"
#include "core/command_state/reply_warnings.h"
#include "gateway/runtime/frame_accessors.h"
#include "gateway/runtime/gateway_log.h"
#include "gateway/runtime/managed_skill_validation.h"
#include "support/ascii.h"
#include "support/ready_json.h"
#include "support/str_cat.h"

#include <array>
#include <optional>
#include <utility>

namespace gateway_runtime {

namespace {

using command_state::SessionQueryFailure;
using command_state::TextResponse;

// The parts of a reply frame that the mappings read.
struct Reply {
    std::string const* command_id = nullptr;
    bool is_error_frame = false;
    bool ok = false;             // `payload.ok` is the boolean true (never for an "error" frame)
    Json const* error = nullptr; // top-level `error` of an "error" frame, else `payload.error`
    Json const* data = nullptr;  // `payload.data`
    Json* movable_data = nullptr; // the same, when the frame is the caller's to give away
};

std::string const* command_id_of(Json const& frame)
{
    auto const* id = find_member(&frame, "commandId");
    return id && id->is_string() ? &id->get_ref<std::string const&>() : nullptr;
}

// A "result" or "error" frame with a string `commandId`; none for anything else.
std::optional<Reply> read_reply(Json const& frame)
{
    auto const* id = command_id_of(frame);
    auto type = frame_type(frame);
    if (!id || (type != "result" && type != "error"))
        return std::nullopt;
    auto const* payload = find_member(&frame, "payload");
    auto const* ok = find_member(payload, "ok");
    bool const is_error_frame = type == "error";
    return Reply{
        .command_id = id,
        .is_error_frame = is_error_frame,
        .ok = !is_error_frame && ok && ok->is_boolean() && ok->get<bool>(),
        .error = is_error_frame ? find_member(&frame, "error") : find_member(payload, "error"),
        .data = find_member(payload, "data"),
    };
}

// The sender of the reply's waiter, taken out of its registry in one step. A reply whose waiter is gone (it was
// answered before, or gave up) is reported once and not delivered, so no copy of its data is made for nobody.
template <class Registry>
std::optional<typename Registry::Sender> claim(Registry& registry, Reply const& reply)
{
    auto waiter = registry.claim(*reply.command_id);
    if (!waiter)
        command_state::warn_unclaimed_reply(*reply.command_id);
    return waiter;
}

Json data_or(Json const* data, Json fallback) { return data ? *data : std::move(fallback); }

// NB: A consumed reply's data is moved to its waiter: a large answer is then never copied.
Json data_or(Reply const& reply, Json fallback)
{
    if (reply.movable_data)
        return std::move(*reply.movable_data);
    return data_or(reply.data, std::move(fallback));
}

std::optional<Reply> read_reply(Json& frame)
{
    auto reply = read_reply(std::as_const(frame));
    if (reply && reply->data)
        reply->movable_data = const_cast<Json*>(reply->data); // found in `frame`, which is ours to change
    return reply;
}

// Ok: the data (or `fallback`); otherwise the error text of the error object with the family's default.
TextResponse text_reply(Reply const& reply, std::string_view default_message, Json fallback = nullptr)
{
    if (reply.ok)
        return data_or(reply, std::move(fallback));
    return std::unexpected(error_message(reply.error, default_message));
}

Json parse_failure(Json const* error)
{
    return Json{{"status", "error"},
                {"parseStatus", "error"},
                {"parseError", string_member(error, "message").value_or("Gateway attachment.parse failed")},
                {"parseErrorCode", string_member(error, "code").value_or("gateway.attachment.failed")}};
}

bool is_retryable_session_code(std::string_view code)
{
    return code == "runtime-gateway.initializing" || code == "runtime-gateway.session_query.timeout" ||
           code == "runtime-gateway.session_query.channel_closed";
}

constexpr std::array<std::string_view, 7> CAPACITY_OBJECTS = {"maxDepth",     "fileCount",      "fileBytes",
                                                              "entryCount",   "skillBytes",     "extractedBytes",
                                                              "compressedBytes"};

bool is_capacity_object(std::string_view object)
{
    for (auto known : CAPACITY_OBJECTS) {
        if (object == known)
            return true;
    }
    return false;
}

// The capacity error text of a maintenance failure, when its details name a limit that was exceeded.
std::optional<std::string> capacity_error(std::string const& code, Json const* details,
                                          GatewayControlHandlers const& handlers)
{
    auto object = string_member(details, "object");
    auto actual = non_negative_integer(find_member(details, "actual"));
    auto limit = non_negative_integer(find_member(details, "limit"));
    if (!object || !is_capacity_object(*object) || !actual || !limit)
        return std::nullopt;
    Json const error{{"code", code},
                     {"details", {{"actual", *actual}, {"limit", *limit}, {"object", *object}}},
                     {"message", str_cat("Template resource ", *object, ": actual ", *actual, ", limit ", *limit, ".")}};
    auto text = error.dump();
    auto skill_name = string_member(details, "displayName").value_or("");
    if (!handlers.capacity_with_skill_name)
        return text;
    return handlers.capacity_with_skill_name(std::move(text), skill_name);
}

bool is_lower_hex_digest(Json const* value)
{
    if (!value || !value->is_string())
        return false;
    auto const& text = value->get_ref<std::string const&>();
    if (text.size() != 64)
        return false;
    for (char c : text) {
        if (!ascii::is_lower_hex_digit(c))
            return false;
    }
    return true;
}

} // namespace

bool has_command_prefix(Json const& frame, std::string_view prefix)
{
    auto const* id = command_id_of(frame);
    return id && id->starts_with(prefix);
}

bool has_command_prefix(Json const& frame, std::span<std::string_view const> prefixes)
{
    auto const* id = command_id_of(frame);
    if (!id)
        return false;
    for (auto prefix : prefixes) {
        if (id->starts_with(prefix))
            return true;
    }
    return false;
}

SessionQueryFailure session_query_failure(Json const* error)
{
    auto code = string_member(error, "code").value_or("");
    if (code.empty())
        code = "gateway.session_query.failed";
    auto message = error_message(error, "Gateway session query failed");
    auto const* retryable = find_member(error, "retryable");
    bool const may_retry = retryable && retryable->is_boolean() ? retryable->get<bool>() : is_retryable_session_code(code);
    return SessionQueryFailure(code, std::move(message), may_retry);
}

Json empty_git_branches() { return Json{{"branches", Json::array()}, {"gitRoot", ""}}; }

Json empty_attachment_parse_result()
{
    return Json{{"status", "error"},
                {"parseStatus", "error"},
                {"parseError", "Gateway attachment.parse returned an empty result"},
                {"parseErrorCode", "gateway.attachment.empty_result"}};
}

Json default_runtime_deps_error()
{
    return Json{{"code", "gateway.runtime_deps.failed"}, {"message", "Gateway runtime deps command failed"}};
}

// `ready_data`: the frame's data as its ready text, read apart from the frame (frame_parser.h).
template <class Frame>
void resolve_session_reply(Frame& frame, std::optional<ReadyJson> ready_data)
{
    if (!has_command_prefix(frame, SESSION_PREFIXES))
        return;
    auto reply = read_reply(frame);
    auto waiter = reply ? claim(command_state::pending_session_response_state(), *reply) : std::nullopt;
    if (!waiter)
        return;
    if (!reply->ok)
        (void)waiter->send(std::unexpected(session_query_failure(reply->error)));
    else if (ready_data)
        (void)waiter->send(std::move(*ready_data));
    else
        (void)waiter->send(data_or(*reply, nullptr));
}

void resolve_gateway_session_response(Json const& frame) { resolve_session_reply(frame, std::nullopt); }
void resolve_gateway_session_response(ParsedFrame&& frame)
{
    resolve_session_reply(frame.frame, std::move(frame.ready_data));
}

void resolve_gateway_workspace_response(Json const& frame)
{
    if (!has_command_prefix(frame, WORKSPACE_PREFIX))
        return;
    auto reply = read_reply(frame);
    if (auto waiter = reply ? claim(command_state::pending_workspace_response_state(), *reply) : std::nullopt)
        (void)waiter->send(text_reply(*reply, "Gateway workspace command failed"));
}

void resolve_gateway_git_branches_response(Json const& frame)
{
    if (!has_command_prefix(frame, GIT_BRANCHES_PREFIX))
        return;
    auto reply = read_reply(frame);
    if (auto waiter = reply ? claim(command_state::pending_git_branches_response_state(), *reply) : std::nullopt)
        (void)waiter->send(text_reply(*reply, "Gateway git.list_branches failed", empty_git_branches()));
}

template <class Frame>
void resolve_mcp_editable_reply(Frame& frame)
{
    if (!has_command_prefix(frame, MCP_EDITABLE_PREFIX))
        return;
    auto reply = read_reply(frame);
    if (auto waiter = reply ? claim(command_state::pending_mcp_editable_response_state(), *reply) : std::nullopt)
        (void)waiter->send(text_reply(*reply, "Gateway MCP editable config command failed"));
}

void resolve_gateway_mcp_editable_response(Json const& frame) { resolve_mcp_editable_reply(frame); }
void resolve_gateway_mcp_editable_response(Json&& frame) { resolve_mcp_editable_reply(frame); }

template <class Frame>
void resolve_managed_skill_reply(Frame& frame)
{
    if (!has_command_prefix(frame, MANAGED_SKILL_FAMILY_PREFIXES))
        return;
    auto reply = read_reply(frame);
    auto waiter = reply ? claim(command_state::pending_managed_skill_response_state(), *reply) : std::nullopt;
    if (!waiter)
        return;
    if (reply->ok)
        (void)waiter->send(data_or(*reply, nullptr));
    else
        (void)waiter->send(std::unexpected(managed_skill_error_message(reply->error)));
}

void resolve_gateway_managed_skill_response(Json const& frame) { resolve_managed_skill_reply(frame); }
void resolve_gateway_managed_skill_response(Json&& frame) { resolve_managed_skill_reply(frame); }

void resolve_gateway_config_response(Json const& frame)
{
    if (!has_command_prefix(frame, CONFIG_PREFIX))
        return;
    auto reply = read_reply(frame);
    auto waiter = reply ? claim(command_state::pending_config_response_state(), *reply) : std::nullopt;
    if (!waiter)
        return;
    auto answer = text_reply(*reply, "Gateway config.get failed", Json::object());
    if (!answer)
        (void)waiter->send(std::unexpected(std::move(answer.error())));
    else
        (void)waiter->send(std::move(*answer));
}

namespace {

std::optional<SharedAnswer::Family> shared_family(std::string_view command_id)
{
    if (command_id.starts_with(CONFIG_PREFIX))
        return SharedAnswer::Family::Config;
    for (auto prefix : SESSION_PREFIXES) {
        if (command_id.starts_with(prefix))
            return SharedAnswer::Family::Session;
    }
    return std::nullopt;
}

bool is_waited(SharedAnswer::Family family, std::string_view command_id)
{
    return family == SharedAnswer::Family::Config
        ? command_state::pending_config_response_state().contains(command_id)
        : command_state::pending_session_response_state().contains(command_id);
}

} // namespace

bool wants_ready_reply_data(ReplyHead const& head)
{
    if (head.type != "result")
        return false;
    // NB: A session display reply goes to its registry's waiter alone and a shared one to the page's event first,
    // and each waiter answers with the data as it came, so either way it is read straight into its one text.
    auto const family = shared_family(head.command_id);
    return family && is_waited(*family, head.command_id);
}

std::optional<SharedAnswer> share_gateway_reply_answer(ParsedFrame& parsed)
{
    auto const* id = command_id_of(parsed.frame);
    auto const family = id ? shared_family(*id) : std::nullopt;
    if (!family)
        return std::nullopt;
    auto reply = read_reply(parsed.frame);
    if (!reply || !reply->ok || !reply->movable_data || !is_waited(*family, *reply->command_id))
        return std::nullopt;
    // Data the frame reader read straight into its text is shared as it is.
    if (!parsed.ready_data) {
        parsed.ready_data = ready_json::ready_json_of(*reply->movable_data);
        *reply->movable_data = nullptr;
    }
    return SharedAnswer{.family = *family, .command_id = *reply->command_id};
}

void resolve_gateway_shared_answer(SharedAnswer const& shared, ReadyJson ready_text)
{
    if (shared.family == SharedAnswer::Family::Config)
        command_state::resolve_pending_config_response_result(shared.command_id, std::move(ready_text));
    else
        command_state::resolve_pending_session_response(shared.command_id, std::move(ready_text));
}

void resolve_gateway_attachment_parse_response(Json const& frame)
{
    if (!has_command_prefix(frame, ATTACHMENT_PARSE_PREFIX))
        return;
    auto reply = read_reply(frame);
    auto waiter = reply ? claim(command_state::pending_attachment_parse_response_state(), *reply) : std::nullopt;
    if (!waiter)
        return;
    Json value = reply->ok ? data_or(reply->data, empty_attachment_parse_result()) : parse_failure(reply->error);
    (void)waiter->send(std::move(value));
}

void resolve_gateway_runtime_deps_response(Json const& frame)
{
    if (!has_command_prefix(frame, RUNTIME_DEPS_PREFIX))
        return;
    auto const& command_id = *command_id_of(frame);
    auto type = frame_type(frame);
    auto const* payload = find_member(&frame, "payload");
    auto const* data = find_member(payload, "data");
    if (type == "event") {
        auto name = string_member(payload, "name");
        if (data && (name == "runtime.deps.status" || name == "runtime.deps.result" || name == "runtime.deps.gc_result"))
            command_state::resolve_pending_runtime_deps_response(command_id, *data);
        return;
    }
    if ((type == "error" || type == "result") && !command_state::pending_runtime_deps_response_state().contains(command_id)) {
        command_state::warn_unclaimed_reply(command_id);
        return;
    }
    if (type == "error") {
        auto const* error = find_member(&frame, "error");
        command_state::resolve_pending_runtime_deps_response(
            command_id, Json{{"ok", false}, {"error", error ? *error : default_runtime_deps_error()}});
        return;
    }
    if (type == "result")
        command_state::resolve_pending_runtime_deps_response(command_id, data_or(data, Json{{"ok", false}}));
}

std::expected<Json, std::string> maintenance_result_outcome(Json const& frame, GatewayControlHandlers const& handlers)
{
    auto const* ok = find_member(&frame, "ok");
    if (ok && ok->is_boolean() && ok->get<bool>())
        return data_or(find_member(&frame, "result"), nullptr);
    auto const* error = find_member(&frame, "error");
    auto code = string_member(error, "code").value_or("template.package.maintenance_recovery_required");
    auto const* details = find_member(error, "details");
    if (handlers.skill_reference_error) {
        if (auto text = handlers.skill_reference_error(code, details ? *details : Json(nullptr)))
            return std::unexpected(std::move(*text));
    }
    if (auto text = capacity_error(code, details, handlers))
        return std::unexpected(std::move(*text));
    return std::unexpected(std::move(code));
}

void resolve_maintenance_result(Json const& frame, GatewayControlHandlers const& handlers)
{
    auto request_id = string_member(&frame, "requestId").value_or("");
    if (!handlers.maintenance_result) {
        log_info(str_cat("Gateway maintenance result dropped: no maintenance waiters requestId=", request_id));
        return;
    }
    handlers.maintenance_result(request_id, maintenance_result_outcome(frame, handlers));
}

std::optional<std::expected<std::string, std::string>> connector_verification_outcome(Json const& frame)
{
    auto type = frame_type(frame);
    if (type != "result" && type != "error")
        return std::nullopt;
    std::expected<std::string, std::string> failed = std::unexpected(std::string("template.package.connector_verify_failed"));
    if (type == "error")
        return failed;
    auto const* payload = find_member(&frame, "payload");
    auto const* data = find_member(payload, "data");
    auto is_true = [](Json const* value) { return value && value->is_boolean() && value->get<bool>(); };
    auto const* digest = find_member(data, "packageDigest");
    if (!is_true(find_member(payload, "ok")) || !is_true(find_member(data, "ok")) || !is_lower_hex_digest(digest))
        return failed;
    return str_cat("sha256:", digest->get_ref<std::string const&>());
}

void resolve_connector_verification_frame(Json const& frame, GatewayControlHandlers const& handlers)
{
    auto outcome = connector_verification_outcome(frame);
    if (!outcome)
        return;
    auto const& command_id = *command_id_of(frame);
    if (!handlers.connector_verification) {
        log_info(str_cat("Gateway connector verification reply dropped: no verification waiters commandId=", command_id));
        return;
    }
    handlers.connector_verification(command_id, std::move(*outcome));
}

} // namespace gateway_runtime
