#include "gateway/runtime/frame_accessors.h"

#include "support/str_cat.h"

namespace gateway_runtime {

Json const* find_member(Json const* value, std::string_view key)
{
    if (!value || !value->is_object())
        return nullptr;
    auto found = value->find(key);
    return found == value->end() ? nullptr : &*found;
}

std::optional<std::string> string_member(Json const* value, std::string_view key)
{
    auto const* member = find_member(value, key);
    if (!member || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

std::optional<std::uint64_t> non_negative_integer(Json const* value)
{
    if (!value)
        return std::nullopt;
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::string> frame_type(Json const& frame) { return string_member(&frame, "type"); }

std::optional<std::string> frame_status(Json const& frame)
{
    return string_member(find_member(&frame, "payload"), "status");
}

std::string json_bool(Json const* value)
{
    if (!value || !value->is_boolean())
        return "-";
    return value->get<bool>() ? "true" : "false";
}

std::string json_number(Json const* value)
{
    if (!value || !value->is_number())
        return "-";
    return value->dump();
}

std::string json_array_len(Json const* value)
{
    if (!value || !value->is_array())
        return "-";
    return std::to_string(value->size());
}

std::string json_string_len(Json const* value)
{
    if (!value || !value->is_string())
        return "-";
    return std::to_string(value->get_ref<std::string const&>().size());
}

static bool code_keeps_prefix(std::string_view code)
{
    return code == "agent-core.template_dependencies.sync_conflict" ||
           code == "agent-core.template_dependencies.authoring_changed" || code.starts_with("agent-core.turn_recovery.");
}

std::string error_message(Json const* error, std::string_view fallback)
{
    auto message = string_member(error, "message").value_or(std::string(fallback));
    auto code = string_member(error, "code");
    if (code && code_keeps_prefix(*code))
        return str_cat(*code, ": ", message);
    return message;
}

} // namespace gateway_runtime
