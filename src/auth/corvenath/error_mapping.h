// The one error string that an identity- or usage-service call answers with: for a reply outside 2xx, and for a
// transport error that got no reply. Each mapping also writes one error record. Never fails; any thread.
#pragma once

#include "net/http_error.h"
#include "net/url.h"
#include "support/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace auth_corvenath {

// `payload` is the reply parsed as JSON, or null. Four server codes answer as compact JSON texts; server errors
// (5xx) never show the server's message. A server that echoes the call's bearer token back (trimmed, 8 bytes or
// more) has every copy of it shown as "[REDACTED]".
[[nodiscard]] std::string corvenath_error_from_payload(net::Url const& endpoint, std::uint16_t status,
                                                       Json const& payload, std::string_view label,
                                                       std::optional<std::string_view> bearer_token);

// "{label} failed: network_timeout | network_unreachable | network_error"; the error's own text is dropped.
[[nodiscard]] std::string map_tovrel_send_error(net::HttpError error, net::Url const& endpoint, std::string_view label);
[[nodiscard]] std::string map_feedback_send_error(net::HttpError error, net::Url const& endpoint, std::string_view label);

} // namespace auth_corvenath
