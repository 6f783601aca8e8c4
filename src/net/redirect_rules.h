// Which redirect hop the client takes and how the request changes on it. Pure; any thread.
#pragma once

#include "net/http_request.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace net {

[[nodiscard]] bool is_redirect_status(std::uint16_t status);

// The request for the next hop to `target` (an absolute URL), or nothing when the hop must not be taken and the
// 3xx answers instead. 303 turns every method but HEAD into a body-less GET, 301 and 302 turn POST into one;
// 307 and 308 keep method and body. See http_client.h for the safety rules.
[[nodiscard]] std::optional<HttpRequest> next_redirect_request(HttpRequest const& request, std::uint16_t status,
                                                               std::string_view target);

} // namespace net
