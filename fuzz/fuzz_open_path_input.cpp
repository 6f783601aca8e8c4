// The open-path commands take paths and option ids from the page. A normalised path is absolute and lexically
// clean, and normalising it again changes nothing unless it ends in white space; the web-address test never
// throws; option ids decode only from base64url, and whatever decodes encodes back to the same text.
#include "fuzz_check.h"

#include "platform/open_paths/commands.h"
#include "support/unicode_trim.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = fuzz_check::text_of(data, size);

    (void)open_paths::is_web_address(text);
    auto const normalised = open_paths::normalize_shell_path(text);
    if (normalised) {
        FUZZ_CHECK(normalised->starts_with('/'));
        FUZZ_CHECK(*normalised == "/" || !normalised->ends_with('/'));
        FUZZ_CHECK(normalised->find("//") == std::string::npos);
        FUZZ_CHECK(normalised->find("/./") == std::string::npos && !normalised->ends_with("/."));
        FUZZ_CHECK(normalised->find("/../") == std::string::npos && !normalised->ends_with("/.."));
        // Only white space that ended a component before a dropped "/" can change on a second pass, which is why
        // the commands never normalise twice.
        auto const again = open_paths::normalize_shell_path(*normalised);
        FUZZ_CHECK(again);
        if (string_utils::trim_white_space(*normalised).size() == normalised->size())
            FUZZ_CHECK(*again == *normalised);
    } else {
        FUZZ_CHECK(!normalised.error().empty());
    }

    auto const decoded = open_paths::base64url_decode(text);
    if (decoded)
        FUZZ_CHECK(open_paths::base64url_encode(*decoded) == text);
    auto const round_trip = open_paths::base64url_decode(open_paths::base64url_encode(text));
    FUZZ_CHECK(round_trip && *round_trip == text);
    return 0;
}
