// The update metadata document and the release resolver's answer come from the network. Whatever they hold, the
// readers answer a value or an error that says where it went wrong; what they accept is JSON the general reader
// accepts too; a picked version is trimmed and not empty.
#include "fuzz_check.h"

#include "support/unicode_trim.h"
#include "updates/release_metadata.h"
#include "updates/update_resolver.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = fuzz_check::text_of(data, size);
    auto const metadata = updates::read_release_metadata(text);
    if (!metadata) {
        FUZZ_CHECK(metadata.error().find(" at line ") != std::string::npos);
    } else {
        FUZZ_CHECK(Json::accept(text));
        if (auto const version = updates::pick_release_version(*metadata)) {
            FUZZ_CHECK(!version->empty());
            FUZZ_CHECK(string_utils::trim_white_space(*version) == *version);
        }
    }
    auto const answer = updates::decode_update_resolver_response(text);
    if (!answer)
        FUZZ_CHECK(answer.error().find(" at line ") != std::string::npos);
    else
        FUZZ_CHECK(Json::accept(text));
    return 0;
}
