#include "knowledge/object_storage/endpoint.h"

#include "knowledge/object_storage/curl_url.h"
#include "net/url.h"
#include "support/ascii.h"
#include "support/unicode_trim.h"

namespace knowledge_object_storage {

namespace {

bool has_part(CURLU* url, CURLUPart part)
{
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value)
        return false;
    curl_free(value);
    return true;
}

} // namespace

std::expected<net::Url, std::string> knowledge_object_storage_endpoint(std::string_view gateway_base, std::string_view path)
{
    auto const base_text = std::string(string_utils::trim_white_space(gateway_base));
    CurlUrl handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base_text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::unexpected("invalid knowledge gateway base URL");
    char* scheme = nullptr;
    bool web_scheme = false;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
        web_scheme = std::string_view(scheme) == "http" || std::string_view(scheme) == "https";
        curl_free(scheme);
    }
    if (!web_scheme || has_part(handle.get(), CURLUPART_USER) || has_part(handle.get(), CURLUPART_PASSWORD))
        return std::unexpected("unsupported knowledge gateway base URL");
    auto base = net::Url::parse(base_text);
    if (!base)
        return std::unexpected("invalid knowledge gateway base URL");
    // Relative-reference resolution: curl resolves a relative URL set onto a handle that holds the base.
    auto const reference = std::string(path);
    if (curl_url_set(handle.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK)
        return std::unexpected("invalid object-storage request path");
    char* resolved_text = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &resolved_text, 0) != CURLUE_OK || !resolved_text)
        return std::unexpected("invalid object-storage request path");
    auto resolved = net::Url::parse(resolved_text);
    curl_free(resolved_text);
    if (!resolved)
        return std::unexpected("invalid object-storage request path");
    if (resolved->origin() != base->origin())
        return std::unexpected("object-storage request must stay on the knowledge gateway origin");
    return std::move(*resolved);
}

std::vector<std::string_view> split_path_segments(std::string_view text)
{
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
