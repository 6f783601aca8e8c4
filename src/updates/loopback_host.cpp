/*
 * Matches one name, then parses the host as a numeric IPv4 or IPv6 address.
 */
#include "updates/loopback_host.h"

#include "net/url.h"
#include "support/ascii.h"

#include <arpa/inet.h>
#include <string>

namespace updates {

bool is_loopback_host(std::string_view host)
{
    auto const lowered = ascii::to_lower(host);
    if (lowered == "localhost")
        return true;
    auto const bare = net::bare_host(lowered);
    in_addr v4{};
    if (inet_pton(AF_INET, bare.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, bare.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

} // namespace updates
