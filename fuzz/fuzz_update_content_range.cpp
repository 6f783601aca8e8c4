// A release server's Content-Range header decides the installer's total and which bytes a range answer holds.
// Whatever the header says, the readers never fail hard: a span is ordered, and a total or span that is read
// is written back the same way.
#include "fuzz_check.h"

#include "updates/download_ranges.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = fuzz_check::text_of(data, size);

    if (auto const span = updates::content_range_span(text)) {
        FUZZ_CHECK(span->first <= span->last);
        auto const again = updates::content_range_span("bytes " + std::to_string(span->first) + "-" + std::to_string(span->last) + "/1");
        FUZZ_CHECK(again && *again == *span);
    }
    if (auto const total = updates::content_range_total(text)) {
        FUZZ_CHECK(updates::content_range_total("bytes 0-0/" + std::to_string(*total)) == total);
        FUZZ_CHECK(updates::completed_tenths(*total, *total) <= 10);
    }
    if (auto const number = updates::parse_update_u64(text))
        FUZZ_CHECK(updates::parse_update_u64(std::to_string(*number)) == number);
    return 0;
}
