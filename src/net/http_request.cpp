#include "net/http_request.h"

#include "net/url.h"
#include "support/ascii.h"

#include <algorithm>

namespace net {

bool same_header_name(std::string_view a, std::string_view b)
{
    return ascii::equals_ignoring_case(a, b);
}

std::optional<std::string_view> first_header(HttpHeaders const& headers, std::string_view name)
{
    for (auto const& [key, value] : headers) {
        if (same_header_name(key, name))
            return std::string_view(value);
    }
    return std::nullopt;
}

std::vector<std::string_view> header_values(HttpHeaders const& headers, std::string_view name)
{
    std::vector<std::string_view> values;
    for (auto const& [key, value] : headers) {
        if (same_header_name(key, name))
            values.emplace_back(value);
    }
    return values;
}

void remove_headers(HttpHeaders& headers, std::string_view name)
{
    std::erase_if(headers, [name](auto const& header) { return same_header_name(header.first, name); });
}

std::optional<HttpRequest> HttpRequest::try_clone() const
{
    if (std::holds_alternative<StreamBody>(body))
        return std::nullopt;
    HttpRequest copy;
    copy.method = method;
    copy.url = url;
    copy.headers = headers;
    copy.timeout = timeout;
    copy.accept_gzip = accept_gzip;
    copy.receive_buffer_bytes = receive_buffer_bytes;
    if (auto const* bytes = std::get_if<std::string>(&body))
        copy.body = *bytes;
    else if (auto const* parts = std::get_if<MultipartBody>(&body))
        copy.body = *parts;
    return copy;
}

bool is_token_char(char c)
{
    if (ascii::is_alnum(c))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_header_name(std::string_view name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

bool is_header_value(std::string_view value)
{
    return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool is_buildable(HttpRequest const& request)
{
    if (!is_header_name(request.method) || !Url::parse(request.url))
        return false;
    return std::all_of(request.headers.begin(), request.headers.end(),
                       [](auto const& header) { return is_header_name(header.first) && is_header_value(header.second); });
}

} // namespace net
