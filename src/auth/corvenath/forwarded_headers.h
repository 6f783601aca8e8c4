// The request headers the interface offers to an identity- or usage-service call, and the allow-lists that decide
// which of them are sent. A header that is not allowed is dropped without a word. Pure; any thread.
#pragma once

#include "net/http_request.h"

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace auth_corvenath {

// Headers in the map's order; a name may repeat in another letter case.
using ForwardedHeaders = std::map<std::string, std::string>;

// Appends every entry whose trimmed name (ASCII case ignored) is in `allowed_names` and whose name and value are
// not blank, with the trimmed name as written and the trimmed value. Appended, never replacing: a name the
// request already carries is sent twice. A value that could split the header block is dropped too.
void apply_allowed_headers(net::HttpHeaders& request_headers, std::optional<ForwardedHeaders> const& headers,
                           std::span<std::string_view const> allowed_names);

// True when the offered name, trimmed as apply_allowed_headers trims it, is `name` (ASCII case ignored). Whatever
// removes a header before sending must match with this, or a padded spelling would slip past it and still be sent.
[[nodiscard]] bool is_forwarded_header_named(std::string_view offered_name, std::string_view name);

// The 16 identity, upload and package-format headers that marketplace calls forward.
void apply_corvenath_tovrel_template_headers(net::HttpHeaders& request_headers,
                                             std::optional<ForwardedHeaders> const& headers);

} // namespace auth_corvenath
