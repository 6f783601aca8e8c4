// The retired attachment list and the lineage stripper read TEMPLATE.md and WORKFLOW.md of a template tree, which
// come from packages and the user. Neither fails on any bytes: the ranges are ordered and do not overlap, every
// retired path is an NFC path below "attachments/", and stripping drops the leading byte-order marks and leaves
// a text without front matter as it was.
#include "fuzz_check.h"

#include "support/unicode.h"
#include "template_package_broker/installed/template_lineage.h"

#include <cstdint>
#include <string>

namespace broker = template_package_broker;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = fuzz_check::text_of(data, size);
    std::size_t previous_end = 0;
    for (auto const& range : broker::retirement_frontmatter_fields(text)) {
        FUZZ_CHECK(range.first >= previous_end && range.first < range.end);
        previous_end = range.end;
    }
    if (auto const retired = broker::retired_attachment_paths(text)) {
        for (auto const& path : *retired) {
            FUZZ_CHECK(path.starts_with("attachments/") && path.find('\\') == std::string::npos);
            FUZZ_CHECK(unicode::to_nfc(path) == path);
        }
    }
    auto const stripped = broker::strip_template_lineage(text);
    FUZZ_CHECK(!stripped.starts_with("\xEF\xBB\xBF"));
    auto rest = text;
    while (rest.starts_with("\xEF\xBB\xBF"))
        rest.remove_prefix(3);
    if (!rest.starts_with("---\n") && !rest.starts_with("---\r\n"))
        FUZZ_CHECK(stripped == rest);
    return 0;
}
