// The dependency manifest of a downloaded package comes straight from the network. Whatever the bytes, the reader
// answers with the JSON value or one of its codes; with a digest that cannot match it never succeeds; and with the
// digest of the entry's own bytes (found here independently) it gets as far as the JSON reading.
#include "fuzz_check.h"

#include "template_package_broker/foundation/digest.h"
#include "template_package_broker/package/downloaded_manifest.h"
#include "template_package_broker/package/package_manifest.h"
#include "zip/reader.h"
#include "zip/source.h"

#include <cstdint>
#include <string>

namespace broker = template_package_broker;

static bool is_downloaded_manifest_code(std::string const& error)
{
    return error == "template.package.invalid_zip" || error == "template.package.manifest_invalid"
        || error == "template.package.digest_mismatch"
        || error.starts_with("template.package.metadata_entry_count_exceeded:");
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::span<std::uint8_t const> const bytes(data, size);
    auto const unmatched = broker::read_downloaded_dependency_manifest(bytes, "sha256:not-a-digest");
    FUZZ_CHECK(!unmatched);
    FUZZ_CHECK(is_downloaded_manifest_code(unmatched.error()));

    zip::BytesSource const source(bytes);
    auto const archive = zip::Reader::open(source);
    if (!archive)
        return 0;
    auto const index = (*archive)->find(broker::DEPENDENCY_MANIFEST_NAME);
    if (!index)
        return 0;
    auto const content = broker::read_archive_entry(**archive, *index, broker::MAX_MANIFEST_BYTES + 1);
    if (!content)
        return 0;
    auto const read = broker::read_downloaded_dependency_manifest(bytes, broker::sha256_digest(*content));
    if (!read) {
        FUZZ_CHECK(is_downloaded_manifest_code(read.error()));
        FUZZ_CHECK(read.error() != "template.package.digest_mismatch");
        return 0;
    }
    FUZZ_CHECK(content->size() <= broker::MAX_MANIFEST_BYTES);
    FUZZ_CHECK(Json::parse(read->dump()) == *read);
    return 0;
}
