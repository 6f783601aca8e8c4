#include "net/redirect_rules.h"

#include "net/url.h"

namespace net {

bool is_redirect_status(std::uint16_t status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

static bool turns_into_get(std::uint16_t status, std::string_view method)
{
    if (status == 303)
        return method != "HEAD";
    return (status == 301 || status == 302) && method == "POST";
}

std::optional<HttpRequest> next_redirect_request(HttpRequest const& request, std::uint16_t status,
                                                 std::string_view target)
{
    auto from = Url::parse(request.url);
    auto to = Url::parse(target);
    if (!from || !to)
        return std::nullopt;
    if (from->scheme() == "https" && to->scheme() == "http")
        return std::nullopt;
    bool const same_origin = from->origin() == to->origin();
    bool const to_get = turns_into_get(status, request.method);
    if (!to_get && request.has_body() && !same_origin)
        return std::nullopt;
    auto next = request.try_clone();
    if (!next)
        return std::nullopt; // a stream body cannot be sent twice
    next->url = to->to_string();
    if (to_get) {
        next->method = "GET";
        next->body = {};
        remove_headers(next->headers, "Content-Type");
        remove_headers(next->headers, "Content-Length");
    }
    if (!same_origin) {
        remove_headers(next->headers, "Authorization");
        remove_headers(next->headers, "Proxy-Authorization");
        remove_headers(next->headers, "Cookie");
    }
    return next;
}

} // namespace net
