// An installed template's import artifacts (the receipt, the baseline and the source record) sit in a folder the
// user can edit. Their readers never fail other than with an error value, and a receipt or baseline they read is
// written in canonical bytes that read again as the same record. The first byte picks the reader.
#include "fuzz_check.h"

#include "template_package_broker/import_baseline/canonical_bytes.h"
#include "template_package_broker/import_baseline/import_baseline.h"
#include "template_package_broker/import_transaction/import_source.h"
#include "template_package_broker/import_transaction/import_receipt.h"

#include <cstdint>

namespace baselines = template_package_broker::import_baseline;
namespace imports = template_package_broker::import_transaction;

static void check_receipt(std::string_view text)
{
    auto const receipt = imports::parse_receipt(text);
    if (!receipt)
        return;
    auto const bytes = baselines::canonical_bytes(imports::receipt_json(*receipt));
    if (!bytes)
        return;
    auto const again = imports::parse_receipt(*bytes);
    FUZZ_CHECK(again.has_value() && *again == *receipt);
}

static void check_baseline(std::string_view text)
{
    auto const baseline = baselines::parse_baseline(text);
    if (!baseline)
        return;
    auto const bytes = baselines::canonical_bytes(baselines::baseline_json(*baseline));
    if (!bytes)
        return;
    auto const again = baselines::parse_baseline(*bytes);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(baselines::canonical_bytes(baselines::baseline_json(*again)) == bytes);
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    auto const text = fuzz_check::text_of(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        check_receipt(text);
        break;
    case 1:
        check_baseline(text);
        break;
    default:
        // A record of lower-case digits is a record of either case.
        if (template_package_broker::is_import_source_record(text, template_package_broker::SourceDigits::LowerCase))
            FUZZ_CHECK(template_package_broker::is_import_source_record(text, template_package_broker::SourceDigits::AnyCase));
        break;
    }
    return 0;
}
