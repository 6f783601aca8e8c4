#include "auth/corvenath/tovrel_api/request_rules.h"

#include "support/unicode_trim.h"

#include <algorithm>

namespace auth_corvenath {

namespace {

constexpr std::string_view TOVREL_PATH_ROOT = "/api/tovrel/";

class StandInTovrelRules final : public TovrelRequestRules {
public:
    bool template_path_allowed(std::string_view path) const override { return path.starts_with(TOVREL_PATH_ROOT); }

    bool connector_json_allowed(std::string_view path, std::string_view method) const override
    {
        return (method == "GET" || method == "POST") && path.starts_with(TOVREL_PATH_ROOT);
    }

    bool connector_lineage_ref(std::string_view text) const override { return is_connector_lineage_ref_text(text); }

    std::chrono::milliseconds template_timeout(std::optional<std::uint64_t> timeout_ms) const override
    {
        return clamped_template_timeout(timeout_ms);
    }

    std::expected<std::optional<UploadCancellation>, std::string>
    subscribe_upload(std::optional<std::string_view> operation_id) const override
    {
        if (!operation_id || string_utils::trim_white_space(*operation_id).empty())
            return std::optional<UploadCancellation>{};
        return std::unexpected(std::string("template upload operation is unavailable"));
    }
};

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

} // namespace

TovrelRequestRules const& stand_in_tovrel_request_rules()
{
    static StandInTovrelRules const s_rules;
    return s_rules;
}

bool is_connector_lineage_ref_text(std::string_view text)
{
    auto const trimmed = string_utils::trim_white_space(text);
    if (trimmed.empty() || trimmed.size() > 256 || !is_ascii_alnum(trimmed.front()))
        return false;
    return std::ranges::all_of(trimmed.substr(1), [](char c) {
        return is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
    });
}

std::chrono::milliseconds clamped_template_timeout(std::optional<std::uint64_t> timeout_ms)
{
    if (!timeout_ms)
        return std::chrono::milliseconds(12'000);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp<std::uint64_t>(*timeout_ms, 1'000, 300'000)));
}

} // namespace auth_corvenath
