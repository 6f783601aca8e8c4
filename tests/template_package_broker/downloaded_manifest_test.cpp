// The dependency manifest read out of downloaded package bytes: the size bound as declared and as inflated, the
// exact top-level name, the digest checked before the JSON, and the value handed back as parsed.
#include "template_package_broker/package/downloaded_manifest.h"

#include "support/package_corpus.h"
#include "template_package_broker/foundation/digest.h"

#include <gtest/gtest.h>

namespace downloaded_manifest_test {

namespace broker = template_package_broker;
using test_support::ZipBytes;

constexpr std::size_t LIMIT = 1'048'576;
constexpr auto MANIFEST = "template-dependencies.json";

// A JSON string text of exactly `size` bytes.
std::string json_string_of_size(std::size_t size) { return "\"" + std::string(size - 2, 'a') + "\""; }

ZipBytes package_with(std::string const& name, std::string const& manifest)
{
    return test_support::build_zip({ { "manifest.json", "{}" }, { "TEMPLATE.md", "# Demo\n" }, { name, manifest } });
}

std::string outcome_of(ZipBytes const& bytes, std::string const& expected_digest)
{
    auto const read = broker::read_downloaded_dependency_manifest(bytes, expected_digest);
    return read ? "ok:" + read->dump().substr(0, 40) : read.error();
}

TEST(DownloadedManifest, ReadsTheAnnouncedManifestAndRefusesEverythingElse)
{
    auto const exact = json_string_of_size(LIMIT);
    auto const over = json_string_of_size(LIMIT + 1);
    std::string const doc = R"({"schema_version":1,"dependencies":[]})";
    auto const upper = [](std::string digest) {
        for (auto& c : digest)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return "sha256:" + digest.substr(7);
    };
    // The real content inflates past the limit while both headers declare a small size.
    auto lying = package_with(MANIFEST, over);
    test_support::patch_entry_u32(
        lying, 2, test_support::LOCAL_UNCOMPRESSED, test_support::CENTRAL_UNCOMPRESSED, 1000);
    // A CRC that does not match the bytes: the read fails at the end of the entry.
    auto crc_lie = package_with(MANIFEST, doc);
    test_support::patch_entry_u32(crc_lie, 2, test_support::LOCAL_CRC, test_support::CENTRAL_CRC,
        test_support::entry_field(crc_lie, 2, test_support::CENTRAL_CRC) ^ 1u);

    struct Row {
        char const* name;
        ZipBytes bytes;
        std::string digest;
        std::string expected;
    };
    std::vector<Row> const rows {
        { "exactly the limit", package_with(MANIFEST, exact), broker::sha256_digest(exact),
            "ok:" + exact.substr(0, 40) },
        { "one byte over", package_with(MANIFEST, over), broker::sha256_digest(over),
            "template.package.manifest_invalid" },
        { "over while declaring less", lying, broker::sha256_digest(over), "template.package.manifest_invalid" },
        { "in a folder", package_with("dependencies/template-dependencies.json", doc), broker::sha256_digest(doc),
            "template.package.manifest_invalid" },
        { "another case", package_with("Template-Dependencies.json", doc), broker::sha256_digest(doc),
            "template.package.manifest_invalid" },
        { "empty entry, digest of nothing", package_with(MANIFEST, ""), broker::sha256_digest(""),
            "template.package.manifest_invalid" },
        { "repeated key", package_with(MANIFEST, R"({"a":1,"a":2})"), broker::sha256_digest(R"({"a":1,"a":2})"),
            "template.package.manifest_invalid" },
        { "crc mismatch", crc_lie, broker::sha256_digest(doc), "template.package.manifest_invalid" },
        { "upper-case digest", package_with(MANIFEST, doc), upper(broker::sha256_digest(doc)),
            "template.package.digest_mismatch" },
        { "unprefixed digest", package_with(MANIFEST, doc), broker::sha256_digest(doc).substr(7),
            "template.package.digest_mismatch" },
        // The digest decides first, so a substituted text that is not JSON still reads as the wrong manifest.
        { "another manifest, not JSON", package_with(MANIFEST, "not json"), broker::sha256_digest(doc),
            "template.package.digest_mismatch" },
        { "not an archive", ZipBytes { 'P', 'K', 3, 4, 0, 0 }, broker::sha256_digest(doc),
            "template.package.invalid_zip" },
        { "no bytes", ZipBytes {}, broker::sha256_digest(doc), "template.package.invalid_zip" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcome_of(row.bytes, row.digest), row.expected);
    }
}

TEST(DownloadedManifest, HandsBackAnyJsonValueAsParsed)
{
    for (std::string const text : { R"([3,"b",{"a":2,"z":[]}])", R"({"schema_version":1,"dependencies":[]})",
             "  \"text\"\n", "null" }) {
        SCOPED_TRACE(text);
        auto const read = broker::read_downloaded_dependency_manifest(
            package_with(MANIFEST, text), broker::sha256_digest(text));
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, Json::parse(text));
    }
}

} // namespace downloaded_manifest_test
