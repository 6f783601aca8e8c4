#include "shell/url_parts.h"

#include "support/ascii.h"

#include <array>
#include <charconv>
#include <utility>

namespace shell {

static bool is_scheme_character(char c, bool first)
{
    bool letter = ascii::is_alpha(c);
    if (first)
        return letter;
    return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

static std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 5> DEFAULTS { {
        { "http", 80 }, { "https", 443 }, { "ws", 80 }, { "wss", 443 }, { "ftp", 21 } } };
    for (auto const& [name, port] : DEFAULTS) {
        if (name == scheme)
            return port;
    }
    return std::nullopt;
}

// The special schemes of the URL standard also end their authority at a backslash.
static bool is_special(std::string_view scheme)
{
    return default_port(scheme).has_value() || scheme == "file";
}

// "host[:port]" after any user information; nothing when the port or an IPv6 host is malformed.
static std::optional<UrlParts> read_authority(std::string scheme, std::string_view authority)
{
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);

    std::string_view host = authority;
    std::string_view port_text;
    bool has_port = false;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return std::nullopt;
            has_port = true;
            port_text = rest.substr(1);
        }
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        has_port = true;
        port_text = authority.substr(colon + 1);
    }

    UrlParts parts { .scheme = std::move(scheme), .host = ascii::to_lower(host), .port = std::nullopt };
    if (!has_port || port_text.empty())
        return parts;
    unsigned value = 0;
    auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (error != std::errc {} || end != port_text.data() + port_text.size() || value > 65535)
        return std::nullopt;
    auto port = static_cast<std::uint16_t>(value);
    if (default_port(parts.scheme) != port)
        parts.port = port;
    return parts;
}

std::optional<UrlParts> parse_url_parts(std::string_view url)
{
    auto colon = url.find(':');
    if (colon == 0 || colon == std::string_view::npos)
        return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        if (!is_scheme_character(url[i], i == 0))
            return std::nullopt;
    }
    std::string scheme = ascii::to_lower(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//"))
        return UrlParts { .scheme = std::move(scheme), .host = {}, .port = std::nullopt };

    rest.remove_prefix(2);
    std::string_view terminators = is_special(scheme) ? "/?#\\" : "/?#";
    std::string_view authority = rest.substr(0, rest.find_first_of(terminators));
    return read_authority(std::move(scheme), authority);
}

} // namespace shell
