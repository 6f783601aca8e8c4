// A connector's resource.metadata.json comes inside a template from anywhere. Whatever the bytes, the reader
// answers a description or the one error code, and a description it answers reads back the same from the file
// the backend would write for it.
#include "fuzz_check.h"

#include "support/json.h"
#include "template_package_broker/connectors/connector_description.h"
#include "template_package_broker/foundation/package_errors.h"

#include <cstdint>
#include <string>

namespace broker = template_package_broker;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = fuzz_check::text_of(data, size);
    auto const description = broker::parse_connector_description(text);
    if (!description) {
        FUZZ_CHECK(description.error() == broker::MANIFEST_INVALID);
        return 0;
    }
    auto const again = broker::parse_connector_description(
        Json { { "description", *description }, { "schema_version", 1 } }.dump());
    FUZZ_CHECK(again.has_value() && *again == *description);
    return 0;
}
