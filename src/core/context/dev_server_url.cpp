/*
 * Splits a URL from left to right: the scheme up to "://", the authority up to the next slash,
 * then the path with that slash kept. The port is cut off the authority before the host is tested,
 * so ":80" alone fails for lack of a host.
 */
#include "core/context/dev_server_url.h"

#include "support/str_cat.h"

#include <charconv>

namespace app_context {

std::expected<DevServerUrl, std::string> parse_dev_server_url(std::string_view text)
{
    std::size_t const scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos)
        return std::unexpected(str_cat("URL has no scheme: \"", text, "\""));
    DevServerUrl url { .scheme = std::string(text.substr(0, scheme_end)) };
    if (url.scheme != "http" && url.scheme != "https")
        return std::unexpected(str_cat("URL scheme must be http or https: \"", text, "\""));

    std::string_view rest = text.substr(scheme_end + 3);
    std::size_t const path_start = rest.find('/');
    std::string_view authority = rest.substr(0, path_start);
    url.path = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));

    if (std::size_t const colon = authority.rfind(':'); colon != std::string_view::npos) {
        std::string_view const port_text = authority.substr(colon + 1);
        std::uint16_t port = 0;
        auto const [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        // Conversion stops at the first character that is no digit, so the end must be checked
        // too: "80x" stops early, and 65536 fails because it overflows 16 bits.
        if (port_text.empty() || error != std::errc {} || end != port_text.data() + port_text.size())
            return std::unexpected(str_cat("URL has an invalid port: \"", text, "\""));
        url.port = port;
        authority = authority.substr(0, colon);
    }
    if (authority.empty())
        return std::unexpected(str_cat("URL has no host: \"", text, "\""));
    url.host = std::string(authority);
    return url;
}

} // namespace app_context
