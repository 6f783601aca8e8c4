/*
 * Turns a gateway base and a request path into one URL on the gateway's origin, and supplies the
 * text tests that the allow-lists combine. Callers first look for refused text, cut the path into
 * segments and test the IDs, then have the same path resolved here. No state is kept between
 * calls. The segments are views, so the caller's text must outlive them.
 */
#include "knowledge/object_storage/endpoint.h"

#include "net/url.h"
#include "support/ascii.h"
#include "support/unicode_trim.h"

namespace knowledge_object_storage {

std::expected<net::Url, std::string> knowledge_object_storage_endpoint(std::string_view gateway_base, std::string_view path)
{
    auto const base_text = std::string(string_utils::trim_white_space(gateway_base));
    auto const parts = net::read_url_parts(base_text);
    if (!parts)
        return std::unexpected("invalid knowledge gateway base URL");
    bool const web_scheme = parts->scheme == "http" || parts->scheme == "https";
    if (!web_scheme || parts->user || parts->password)
        return std::unexpected("unsupported knowledge gateway base URL");
    auto base = net::Url::parse(base_text);
    if (!base)
        return std::unexpected("invalid knowledge gateway base URL");
    auto const resolved_text = net::resolve_url_reference(base_text, path);
    if (!resolved_text)
        return std::unexpected("invalid object-storage request path");
    auto resolved = net::Url::parse(*resolved_text);
    if (!resolved)
        return std::unexpected("invalid object-storage request path");
    if (resolved->origin() != base->origin())
        return std::unexpected("object-storage request must stay on the knowledge gateway origin");
    return std::move(*resolved);
}

std::vector<std::string_view> split_path_segments(std::string_view text)
{
    // "a//b" gives "a", "" and "b"; empty text gives one empty piece, so the result holds at least
    // one.
    std::vector<std::string_view> segments;
    for (;;) {
        auto const slash = text.find('/');
        segments.push_back(text.substr(0, slash));
        if (slash == std::string_view::npos)
            return segments;
        text.remove_prefix(slash + 1);
    }
}

bool has_refused_path_text(std::string_view path)
{
    for (std::string_view refused : {"://", "\\", "#", ".."}) {
        if (path.find(refused) != std::string_view::npos)
            return true;
    }
    // Lower-casing first lets one search find both "%2e" and "%2E", the escaped dot.
    return ascii::to_lower(path).find("%2e") != std::string::npos;
}

bool is_uuid_like(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        char const c = text[at];
        if (at == 8 || at == 13 || at == 18 || at == 23) {
            if (c != '-')
                return false;
            continue;
        }
        bool const hex = ascii::is_hex_digit(c);
        if (!hex)
            return false;
    }
    return true;
}

} // namespace knowledge_object_storage
