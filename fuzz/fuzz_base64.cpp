// Pasted files arrive as base64 text from the page. The strict decoder accepts exactly the canonical encodings:
// whatever it accepts encodes back to the same text, and every encoding it is given back decodes to its bytes.
#include "fuzz_check.h"

#include "support/base64.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = fuzz_check::text_of(data, size);

    auto const decoded = base64::decode(text);
    if (decoded) {
        FUZZ_CHECK(base64::encode(*decoded) == text);
        FUZZ_CHECK(decoded->size() == text.size() / 4 * 3 - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
    } else {
        FUZZ_CHECK(!decoded.error().empty());
    }

    // The input as bytes: its encoding is canonical, so it decodes back to them.
    auto const encoded = base64::encode(text);
    FUZZ_CHECK(encoded.size() % 4 == 0);
    auto const round_trip = base64::decode(encoded);
    FUZZ_CHECK(round_trip && *round_trip == text);
    return 0;
}
