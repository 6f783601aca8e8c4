// An authoring candidate comes from the page: any JSON at all. Whatever it is, the strict reader answers a
// record or a refusal, and a record read back from its own written form is the same record.
#include "fuzz_check.h"

#include "support/strict_json.h"
#include "template_package_broker/building/authoring_candidate.h"

#include <cstdint>
#include <string>

namespace broker = template_package_broker;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const value = strict_json::parse_outside(fuzz_check::text_of(data, size));
    if (!value)
        return 0;
    auto const read = broker::read_authoring_candidate(*value);
    if (!read) {
        FUZZ_CHECK(!read.error().empty());
        return 0;
    }
    auto const written = broker::to_json(*read);
    auto const again = broker::read_authoring_candidate(strict_json::parse_outside(written.dump()).value());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(broker::to_json(*again).dump() == written.dump());
    return 0;
}
