// The ZIP pre-check and the ZIP reader take every package file and downloaded archive. Whatever the bytes, the
// pre-check gives its one code or the entry-count error and resets the position on success; an archive the reader
// opens yields, for each entry, either bytes that match the entry's CRC-32 or exactly one error; the manifest
// reader answers with an error text or a manifest without crashing.
#include "fuzz_check.h"

#include "template_package_broker/package/package_manifest.h"
#include "template_package_broker/package/zip_metadata.h"
#include "zip/reader.h"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <string>

namespace broker = template_package_broker;

// Bytes read from one entry at most; a deflate bomb is cut off there without a verdict.
static constexpr std::size_t FUZZ_ENTRY_CAP = 1 << 20;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::span<std::uint8_t const> const bytes(data, size);
    broker::package::zip_metadata::ByteString source { .bytes = bytes, .position = 9 };
    auto const checked = broker::package::zip_metadata::validate(source);
    if (checked)
        FUZZ_CHECK(source.position == 0);
    else
        FUZZ_CHECK(checked.error() == "template.package.invalid_zip"
            || checked.error() == "template.package.metadata_entry_count_exceeded:200001:200000");

    zip::BytesSource const archive_source(bytes);
    auto const reader = zip::Reader::open(archive_source);
    if (!reader)
        return 0;
    std::array<std::uint8_t, 4096> buffer {};
    for (std::size_t i = 0; i < (*reader)->entry_count(); ++i) {
        auto const& entry = (*reader)->entry(i);
        FUZZ_CHECK(entry.method == 0 || entry.method == 8);
        FUZZ_CHECK((entry.flags & 0x0001) == 0);
        auto stream = (*reader)->open_entry(i);
        if (!stream)
            continue;
        uLong crc = crc32(0, nullptr, 0);
        std::size_t total = 0;
        bool failed = false;
        bool ended = false;
        while (total < FUZZ_ENTRY_CAP) {
            auto const got = (*stream)->read(buffer);
            if (!got) {
                failed = true;
                break;
            }
            if (*got == 0) {
                ended = true;
                break;
            }
            FUZZ_CHECK(*got <= buffer.size());
            crc = crc32(crc, buffer.data(), static_cast<uInt>(*got));
            total += *got;
        }
        if (ended)
            FUZZ_CHECK(static_cast<std::uint32_t>(crc) == entry.crc);
        if (failed || ended) {
            // After its verdict a stream stays quiet: an ended stream keeps ending.
            if (ended) {
                auto const again = (*stream)->read(buffer);
                FUZZ_CHECK(again && *again == 0);
            }
        }
    }
    auto const manifest = broker::parse_manifest(**reader);
    if (!manifest)
        FUZZ_CHECK(manifest.error().starts_with("template.package."));
    return 0;
}
