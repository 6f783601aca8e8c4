// Navigation addresses come from pages. The parts read from one must be normalised (lower-case scheme and host,
// no default port) and read back the same from the address rebuilt out of them.
#include "fuzz_check.h"

#include "shell/url_parts.h"

#include <cstdint>
#include <string>

static bool has_upper_ascii(std::string_view text)
{
    for (char c : text)
        if (c >= 'A' && c <= 'Z')
            return true;
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const url = fuzz_check::text_of(data, size);
    auto const parts = shell::parse_url_parts(url);
    if (!parts)
        return 0;
    FUZZ_CHECK(!parts->scheme.empty());
    FUZZ_CHECK(url.size() > parts->scheme.size() && url[parts->scheme.size()] == ':');
    FUZZ_CHECK(!has_upper_ascii(parts->scheme) && !has_upper_ascii(parts->host));
    FUZZ_CHECK(parts->scheme.find_first_of(":/?#") == std::string::npos);
    FUZZ_CHECK(parts->host.find_first_of("/?#@") == std::string::npos);

    std::string rebuilt = parts->scheme + "://" + parts->host;
    if (parts->port)
        rebuilt += ":" + std::to_string(*parts->port);
    auto const again = shell::parse_url_parts(rebuilt);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->scheme == parts->scheme && again->host == parts->host && again->port == parts->port);
    return 0;
}
