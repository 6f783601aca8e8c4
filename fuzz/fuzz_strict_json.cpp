// The strict JSON reader takes package files and bridge messages. What it accepts is JSON the general reader
// accepts too, within the depth bound, and it survives being written and read again: the value dumped (also in
// canonical form) reads back strictly as the same value. The outside reader gives the general reader's value.
#include "fuzz_check.h"

#include "support/strict_json.h"
#include "support/strict_json_located.h"
#include "template_package_broker/import_baseline/canonical_bytes.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr std::size_t FUZZ_JSON_DEPTH = 16;

std::size_t depth_of(Json const& value)
{
    if (!value.is_structured())
        return 0;
    std::size_t deepest = 0;
    for (auto const& item : value)
        deepest = std::max(deepest, depth_of(item));
    return deepest + 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = fuzz_check::text_of(data, size);
    auto const parsed = strict_json::parse(text, FUZZ_JSON_DEPTH);
    auto const shallow = strict_json::parse_shallow(text, FUZZ_JSON_DEPTH);
    FUZZ_CHECK(parsed.has_value() == (shallow.has_value() && !shallow->too_deep));
    // The reader and its shallow form build their values from the library parser's events each their own way:
    // they give the same value and the same refusal for every text.
    if (parsed)
        FUZZ_CHECK(shallow->value == *parsed);
    else if (parsed.error() == strict_json::ReadError::TooDeep)
        FUZZ_CHECK(shallow && shallow->too_deep);
    else
        FUZZ_CHECK(!shallow && shallow.error() == parsed.error());
    // A NUL, which the JSON library would take for the end of the input, is never the end of a value: every reader
    // refuses the text.
    auto const located = strict_json::parse_located(text, FUZZ_JSON_DEPTH);
    if (text.find('\0') != std::string_view::npos) {
        FUZZ_CHECK(!parsed && !shallow && !located);
        FUZZ_CHECK(shallow.error() == strict_json::ReadError::Malformed || text.starts_with("\xEF\xBB\xBF"));
    }
    // The outside reader reads what the library reads, as the library reads it, refusing only a NUL and a level
    // past its bound.
    auto const outside = strict_json::parse_outside(text);
    if (outside)
        FUZZ_CHECK(Json::accept(text) && *outside == Json::parse(text));
    else if (outside.error().reason == strict_json::ReadError::Malformed && text.find('\0') == std::string_view::npos)
        FUZZ_CHECK(!Json::accept(text) && !outside.error().message.empty());
    if (!parsed) {
        FUZZ_CHECK(!strict_json::describe(parsed.error()).empty());
        if (parsed.error() == strict_json::ReadError::ByteOrderMark)
            FUZZ_CHECK(text.starts_with("\xEF\xBB\xBF"));
        return 0;
    }
    FUZZ_CHECK(!text.starts_with("\xEF\xBB\xBF"));
    FUZZ_CHECK(Json::accept(text));
    FUZZ_CHECK(depth_of(*parsed) <= FUZZ_JSON_DEPTH);

    auto const again = strict_json::parse(parsed->dump(), FUZZ_JSON_DEPTH);
    FUZZ_CHECK(again && *again == *parsed);
    auto const canonical = template_package_broker::import_baseline::canonical_bytes(*parsed);
    FUZZ_CHECK(canonical.has_value()); // the reader takes only UTF-8, which the writer can always write
    auto const canonical_again = strict_json::parse(*canonical, FUZZ_JSON_DEPTH);
    FUZZ_CHECK(canonical_again && *canonical_again == *parsed);
    FUZZ_CHECK(template_package_broker::import_baseline::canonical_bytes(*canonical_again) == canonical);
    return 0;
}
