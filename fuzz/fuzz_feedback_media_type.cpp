// The media type the interface gives a feedback attachment, and the identity headers it asks to forward: what
// the check lets through can go on the wire as a header value, and only the three named headers go out.
#include "fuzz_check.h"

#include "auth/corvenath/feedback_api.h"
#include "net/http_request.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = fuzz_check::text_of(data, size);
    if (auth_corvenath::is_media_type(text)) {
        FUZZ_CHECK(net::is_header_value(text));
        FUZZ_CHECK(text.find('/') != std::string_view::npos);
    }
    auto const split = text.find('=');
    auto const name = text.substr(0, split);
    auto const value = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
    net::HttpHeaders headers;
    auth_corvenath::apply_corvenath_feedback_headers(
        headers, auth_corvenath::ForwardedHeaders{{std::string(name), std::string(value)}});
    for (auto const& [header, header_value] : headers) {
        FUZZ_CHECK(net::is_header_value(header_value));
        FUZZ_CHECK(net::same_header_name(header, "x-corvenath-user-id") || net::same_header_name(header, "x-corvenath-username") ||
                   net::same_header_name(header, "x-corvenath-company-id"));
    }
    return 0;
}
