// Addresses come from services, pages and settings. Preparing one for the parser takes a shortcut when nothing
// would change; the shortcut must give exactly what the full rewrite gives, and parsing must not fail badly.
#include "fuzz_check.h"

#include "net/url.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = fuzz_check::text_of(data, size);
    FUZZ_CHECK(net::whatwg_prepared(text) == net::whatwg_rewritten(text));
    if (auto const url = net::Url::parse(text))
        (void)url->to_string();
    return 0;
}
