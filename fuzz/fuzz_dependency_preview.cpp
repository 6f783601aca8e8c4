// The dependency preview shows files of a template package and entries of the connector packages inside it, and
// the digest of a template's dependency content reads its dependency manifest: all of it bytes anyone could have
// written. Whatever the bytes: paging a file from offset 0 through each next offset gives back exactly the file
// in pages of valid UTF-8 of at most 65,536 bytes; a connector package that is no archive, or any archive, is
// listed or refused without harm; the content digest answers a digest text or a refusal.
#include "fuzz_check.h"

#include "support/strict_json.h"
#include "template_package_broker/foundation/digest.h"
#include "template_package_broker/preview/dependency_preview.h"
#include "template_package_broker/recovery/local_copy.h"

#include <cstdint>
#include <string>

namespace broker = template_package_broker;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const bytes(fuzz_check::text_of(data, size));
    std::vector<broker::TemplatePackageFile> const files = {
        { "dependencies/d/file.txt", bytes.size(), broker::sha256_digest(bytes) },
    };
    std::vector<broker::TemplatePackageFile> const connector = {
        { "dependencies/d/package.kelvo-connector", bytes.size(), broker::sha256_digest(bytes) },
    };
    auto const reader = [&](broker::TemplatePackageFile const&) -> std::expected<std::string, std::string> { return bytes; };

    std::string rebuilt;
    std::uint64_t offset = 0;
    for (int pages = 0;; ++pages) {
        auto const page = broker::preview::preview_files(files, "d", "d", files[0].path, std::nullopt, offset, reader);
        if (!page)
            break; // not text, or a connector package that is no archive
        FUZZ_CHECK(page->text.has_value());
        FUZZ_CHECK(page->text->size() <= broker::preview::PREVIEW_PAGE_BYTES);
        FUZZ_CHECK(page->total_bytes == bytes.size());
        FUZZ_CHECK(page->next_offset == offset + page->text->size());
        rebuilt += *page->text;
        if (page->next_offset == page->total_bytes) {
            FUZZ_CHECK(rebuilt == bytes);
            break;
        }
        FUZZ_CHECK(page->next_offset > offset); // every page moves on
        offset = page->next_offset;
        FUZZ_CHECK(pages < 1000);
    }

    if (auto const listing = broker::preview::preview_files(connector, "d", "d", std::nullopt, std::nullopt, 0, reader)) {
        FUZZ_CHECK(!listing->files.empty() && !listing->files[0].entry);
        for (auto const& file : listing->files)
            FUZZ_CHECK(file.path == connector[0].path);
    }

    if (auto const value = strict_json::parse_outside(bytes)) {
        auto const digest = broker::recovery::dependency_content_digest(files, *value);
        FUZZ_CHECK(!digest || broker::is_sha256_digest(*digest));
    }
    return 0;
}
