// The import store reads `operation.json` records from the template root, where any program of the user can edit them.
// The record reader never fails on any bytes other than with its one error; a record it reads and finds
// consistent is written back in canonical bytes that read again as the same record.
#include "fuzz_check.h"

#include "template_package_broker/import_baseline/canonical_bytes.h"
#include "template_package_broker/import_transaction/import_operation.h"

#include <cstdint>
#include <string>

namespace imports = template_package_broker::import_transaction;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = fuzz_check::text_of(data, size);
    auto const operation = imports::parse_operation(text);
    if (!operation) {
        FUZZ_CHECK(operation.error() == "template.package.import_recovery_required");
        return 0;
    }
    auto const valid = imports::validate_operation(*operation, operation->operation_id, operation->identity_key);
    if (!valid)
        return 0;
    auto const bytes
        = template_package_broker::import_baseline::canonical_bytes(imports::operation_interface_json(*operation));
    if (!bytes)
        return 0;
    auto const again = imports::parse_operation(*bytes);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(imports::operation_interface_json(*again) == imports::operation_interface_json(*operation));
    return 0;
}
