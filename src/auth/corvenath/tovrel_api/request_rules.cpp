/*
 * Answers the questions of TovrelRequestRules, mostly by handing them to the allow-list functions;
 * only the upload subscription makes a decision of its own.
 */
#include "auth/corvenath/tovrel_api/request_rules.h"

#include "auth/corvenath/tovrel_allow_lists.h"
#include "auth/corvenath/tovrel_api/template_upload_operations.h"
#include "support/unicode_trim.h"

namespace auth_corvenath {

bool TovrelAllowListRules::template_path_allowed(std::string_view path) const
{
    return is_allowed_corvenath_tovrel_template_path(path);
}

bool TovrelAllowListRules::connector_json_allowed(std::string_view path, std::string_view method) const
{
    return is_allowed_corvenath_tovrel_connector_json_path(path, method);
}

bool TovrelAllowListRules::connector_lineage_ref(std::string_view text) const
{
    return is_valid_connector_lineage_ref(text);
}

std::chrono::milliseconds TovrelAllowListRules::template_timeout(std::optional<std::uint64_t> timeout_ms) const
{
    return tovrel_template_timeout(timeout_ms);
}

std::expected<std::optional<UploadCancellation>, std::string>
TovrelAllowListRules::subscribe_upload(std::optional<std::string_view> operation_id) const
{
    if (m_registry)
        return m_registry->subscribe(operation_id);
    // Without a registry, a missing or blank operation id means there is nothing to cancel and
    // yields an empty subscription; a real id is an error, because its cancellation could not be
    // observed.
    if (!operation_id || string_utils::trim_white_space(*operation_id).empty())
        return std::optional<UploadCancellation>{};
    return std::unexpected(std::string("template upload operation is unavailable"));
}

TovrelRequestRules const& tovrel_allow_list_rules()
{
    // Built once on first use, even when threads race, and kept until program exit.
    static TovrelAllowListRules const s_rules;
    return s_rules;
}

} // namespace auth_corvenath
