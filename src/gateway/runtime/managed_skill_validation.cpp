#include "gateway/runtime/managed_skill_validation.h"

#include "gateway/runtime/frame_accessors.h"
#include "support/base64.h"
#include "support/str_cat.h"

#include <array>
#include <cstdint>

namespace gateway_runtime {

namespace managed_skill_validation {

namespace {

constexpr std::array<std::string_view, 4> ARCHIVE_REASONS = {
    "archive_too_large", "archive_file_too_large", "archive_uncompressed_too_large", "archive_too_many_entries"};

// 2^53: integers at or above it are not exact in the interface's numbers.
constexpr std::uint64_t EXACT_INTEGER_LIMIT = 9007199254740992ULL;

bool is_archive_reason(std::string_view reason)
{
    for (auto known : ARCHIVE_REASONS) {
        if (reason == known)
            return true;
    }
    return false;
}

void copy_exact_integer(Json const& validation, char const* key, Json& out)
{
    auto value = non_negative_integer(find_member(&validation, key));
    if (value && *value < EXACT_INTEGER_LIMIT)
        out[key] = *value;
}

Json archive_projection(Json const& validation, std::string const& reason)
{
    Json out = Json::object();
    out["reason"] = reason;
    copy_exact_integer(validation, "actual", out);
    copy_exact_integer(validation, "limit", out);
    auto const* lower_bound = find_member(&validation, "actualIsLowerBound");
    if (lower_bound && lower_bound->is_boolean() && lower_bound->get<bool>())
        out["actualIsLowerBound"] = true;
    return out;
}

} // namespace

std::optional<Json> project_validation(Json const* error)
{
    auto code = string_member(error, "code");
    auto const* validation = find_member(find_member(error, "details"), "validation");
    auto reason = string_member(validation, "reason");
    if (!code || !validation || !reason)
        return std::nullopt;
    if (*code == "agent-core.skills.limit_exceeded" || *code == "agent-core.skills.package_invalid")
        return *validation;
    if (*code != "agent-core.plugins.skill_archive_too_large" && *code != "agent-core.plugins.skill_archive_too_many_files")
        return std::nullopt;
    if (!is_archive_reason(*reason))
        return std::nullopt;
    return archive_projection(*validation, *reason);
}

} // namespace managed_skill_validation

std::string managed_skill_error_message(Json const* error)
{
    auto code = string_member(error, "code");
    if (!code || code->empty())
        code = "gateway.managed_skill.failed";
    auto text = str_cat("managed_skill.error.", *code, "::", error_message(error, "Gateway managed skill command failed"));
    if (auto projection = managed_skill_validation::project_validation(error))
        text += str_cat("::validation:", base64::encode(projection->dump()));
    return text;
}

} // namespace gateway_runtime
