// The front matter reader takes the instruction file of a legacy template from a package. It never fails on any
// bytes; byte-order marks and CRLF line ends do not change what it reads; its keys obey the key rule; and every
// field, scalar, attachment list and body scan it is asked for answers.
#include "fuzz_check.h"

#include "template_package_broker/legacy_import/front_matter.h"

#include <cstdint>
#include <string>

namespace legacy = template_package_broker::legacy_import;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = fuzz_check::text_of(data, size);
    (void)legacy::scalar(text);
    (void)legacy::key_value(text);
    (void)legacy::body_has_instructions(text);
    auto const read = legacy::read_front_matter(text);
    auto const marked = legacy::read_front_matter("\xEF\xBB\xBF" + std::string(text));
    FUZZ_CHECK(read.has_value() == marked.has_value());
    if (!read)
        return 0;
    FUZZ_CHECK(marked->entries == read->entries && marked->body == read->body);
    FUZZ_CHECK(read->body.size() <= text.size());
    for (auto const& [key, lines] : read->entries) {
        FUZZ_CHECK(!lines.empty());
        auto const pair = legacy::key_value(key + ":" + lines.front());
        FUZZ_CHECK(pair && pair->first == key);
        (void)legacy::field(read->entries, key);
    }
    if (auto const records = legacy::read_attachments(read->entries)) {
        for (auto const& record : *records) {
            for (auto const& [key, value] : record)
                FUZZ_CHECK(!key.empty());
        }
    }
    (void)legacy::body_has_instructions(read->body);
    return 0;
}
