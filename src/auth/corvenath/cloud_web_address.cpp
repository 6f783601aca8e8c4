#include "auth/corvenath/cloud_web_address.h"

#include "support/unicode_trim.h"

namespace auth_corvenath {

std::string normalize_cloud_web_url(std::optional<std::string_view> address)
{
    auto const trimmed = string_utils::trim_white_space(address.value_or(""));
    if (trimmed.empty())
        return std::string(DEFAULT_CLOUD_WEB_BASE);
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://"))
        return std::string(trimmed);
    return "https://" + std::string(trimmed);
}

std::string member_center_url_for_login(net::Url const& base, std::string_view login_backend)
{
    net::Url copy = base;
    copy.set_query(std::nullopt);
    copy.clear_fragment();
    if (login_backend != "corvenath")
        copy.set_path("/console");
    else if (base.path().starts_with("/corvenath"))
        copy.set_path("/corvenath/account");
    else
        copy.set_path("/account");
    return copy.to_string();
}

} // namespace auth_corvenath
