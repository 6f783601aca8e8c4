/*
 * Turns a request URI into the key of an asset in three separate steps: cut out the path, decode
 * its escapes, then normalize its segments. Decoding belongs before normalizing, because an
 * escaped "%2F" or "%5C" becomes a separator that the last step must see.
 */
#include "core/context/request_path.h"

#include "core/context/app_origin.h"
#include "support/hex.h"
#include "support/str_cat.h"
#include "support/utf8.h"

#include <optional>
#include <vector>

namespace app_context {

namespace {

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

} // namespace

std::string request_path_of(std::string_view uri)
{
    // Without "?" or "#" the search gives npos, and substr then keeps the whole URI.
    std::string_view const before_query = uri.substr(0, uri.find_first_of("?#"));
    if (!before_query.starts_with(CUSTOM_SCHEME_ORIGIN))
        return {};
    return std::string(before_query.substr(CUSTOM_SCHEME_ORIGIN.size()));
}

std::string percent_decode_path(std::string_view path)
{
    std::string bytes;
    bytes.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Two characters must follow, so "%4" at the end stays as written. Decoded text is not
        // decoded again: "%2541" gives "%41".
        if (path[i] == '%' && i + 2 < path.size()) {
            int const high = hex::digit_value(path[i + 1]);
            int const low = hex::digit_value(path[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        bytes.push_back(path[i]);
    }
    // Repaired only at the end, since one character may span several escapes, as in "%C3%A9".
    return utf8::lossy(bytes);
}

std::string make_asset_key(std::string_view path)
{
    std::vector<std::string_view> segments;
    std::size_t at = 0;
    while (at < path.size()) {
        if (is_separator(path[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < path.size() && !is_separator(path[end]))
            ++end;
        std::string_view const segment = path.substr(at, end - at);
        at = end;
        if (segment != ".")
            segments.push_back(segment);
    }
    if (segments.empty())
        return "/";
    std::string key;
    for (auto segment : segments)
        key += str_cat("/", segment);
    return key;
}

} // namespace app_context
