// Maintenance markers and completion receipts lie in the template root, where any program of the user can edit
// them, and the grant inside a marker comes from the Gateway. Whatever the bytes, the readers answer a record or
// nothing; a record read is written back as bytes that read again as the same record.
#include "fuzz_check.h"

#include "support/strict_json.h"
#include "template_package_broker/maintenance/maintenance_records.h"

#include <cstdint>
#include <string>

namespace broker = template_package_broker;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = fuzz_check::text_of(data, size);
    if (auto const marker = broker::parse_maintenance_marker(text)) {
        auto const again = broker::parse_maintenance_marker(broker::maintenance_marker_json(*marker));
        FUZZ_CHECK(again.has_value() && *again == *marker);
    }
    if (auto const receipt = broker::parse_maintenance_completion(text)) {
        auto const again = broker::parse_maintenance_completion(broker::maintenance_completion_json(*receipt));
        FUZZ_CHECK(again.has_value() && *again == *receipt);
    }
    if (auto const value = strict_json::parse(text, 2)) {
        if (auto const grant = broker::read_maintenance_grant(*value)) {
            auto const reread = strict_json::parse(broker::maintenance_grant_json(*grant).dump(), 2);
            FUZZ_CHECK(reread.has_value());
            FUZZ_CHECK(broker::read_maintenance_grant(*reread) == grant);
        }
    }
    return 0;
}
