// Whether a URL's host is this machine: the name localhost (any ASCII case), an IPv4 address whose first octet
// is 127, or the IPv6 address ::1. The host as net::Url gives it (lower-cased, IPv4 written out, IPv6 in
// brackets). Pure; any thread.
#pragma once

#include <string_view>

namespace updates {

[[nodiscard]] bool is_loopback_host(std::string_view host);

} // namespace updates
