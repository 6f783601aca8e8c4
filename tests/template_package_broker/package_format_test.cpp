// The v2 package format on its own: the ZIP pre-check over a file and over bytes, the manifest reader and its
// format decision, the package digest, capacity errors and byte accounting, and the dependency manifest records.
#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/package/package_limits.h"
#include "template_package_broker/package/package_manifest.h"
#include "template_package_broker/package/zip_metadata.h"

#include "support/package_corpus.h"
#include "support/sha256.h"
#include "support/temp_dir.h"
#include "zip/reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace package_format_test {

namespace broker = template_package_broker;
using test_support::ZipBytes;

// These codes are compared as whole strings, so an error that carries details after its code would
// not match them.
constexpr auto INVALID_ZIP = "template.package.invalid_zip";
constexpr auto MANIFEST_INVALID = "template.package.manifest_invalid";
constexpr auto LEGACY = "template.package.legacy_v1";

std::string precheck_outcome(std::expected<void, std::string> const& outcome) { return outcome ? "ok" : outcome.error(); }

// Both variants must agree, and a success leaves each one's position at 0.
std::string precheck_both(ZipBytes const& bytes)
{
    // Starts at a position other than 0, so the check after a success proves that the pre-check
    // moved it. The file variant below starts at offset 3 for the same reason.
    broker::package::zip_metadata::ByteString source { .bytes = bytes, .position = 5 };
    auto const in_memory = broker::package::zip_metadata::validate(source);
    if (in_memory) {
        EXPECT_EQ(source.position, 0u);
    }
    test_support::TempDir dir("kelvo-precheck");
    test_support::write_bytes(dir / "a.zip", bytes);
    int const fd = ::open((dir / "a.zip").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::lseek(fd, 3, SEEK_SET), 3);
    auto const on_disk = broker::package::zip_metadata::validate(fd);
    if (on_disk) {
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
    }
    ::close(fd);
    // Compares the full error text, not just success or failure. The in-memory outcome can then
    // stand for both in the return value.
    EXPECT_EQ(precheck_outcome(in_memory), precheck_outcome(on_disk));
    return precheck_outcome(in_memory);
}

// Two entries, so both counts in the end record are 2; the patched rows below build on that
// number.
ZipBytes small_archive() { return test_support::build_zip({ { "a.txt", "alpha" }, { "b.txt", "beta" } }); }

// Adds delta to one little-endian field of the end record, with field counted from the start of
// that record. The offsets used are 4 for the disk number, 8 and 10 for the entry counts on this
// disk and in total, 12 for the directory size and 16 for its offset. A width other than 4 is
// handled as 2 bytes.
ZipBytes patched_end(std::size_t field, std::uint32_t delta, int width = 4)
{
    auto bytes = small_archive();
    auto const end = test_support::end_record_offset(bytes);
    // The low 16 bits are read for either width; the upper half is added only for 4-byte fields,
    // because for a 2-byte field those bytes belong to its neighbour.
    std::uint32_t value = bytes[end + field] | (bytes[end + field + 1] << 8);
    if (width == 4)
        value |= std::uint32_t(bytes[end + field + 2]) << 16 | std::uint32_t(bytes[end + field + 3]) << 24;
    // The sum wraps in unsigned arithmetic, so a delta of std::uint32_t(-1) lowers the field by
    // one.
    if (width == 4)
        test_support::patch_u32(bytes, end + field, value + delta);
    else
        test_support::patch_u16(bytes, end + field, static_cast<std::uint16_t>(value + delta));
    return bytes;
}

TEST(PackageFormat, PreChecksEndRecordsAndTheCentralDirectory)
{
    // An archive without entries is nothing but its end record, whose fixed part is 22 bytes. That
    // is also why the row of 21 bytes cannot pass.
    auto const empty = test_support::bare_central_directory(0);
    ASSERT_EQ(empty.size(), 22u);
    // The end record no longer closes the file, so it has to be found by searching backwards, not
    // at a fixed distance from the end.
    auto appended = small_archive();
    appended.insert(appended.end(), { 'j', 'u', 'n', 'k' });
    // The stored directory offset is now 64 less than the real position. Such a gap in front is
    // accepted, while a declared offset beyond the real directory is refused in a row below.
    auto prepended = small_archive();
    prepended.insert(prepended.begin(), 64, 0);
    auto long_comment = small_archive();
    // Offset 20 holds the comment length. It now promises 10 bytes where none follow the record.
    test_support::patch_u16(long_comment, test_support::end_record_offset(long_comment) + 20, 10);
    // A count of 0xFFFF is the ZIP64 marker, so this archive carries a ZIP64 end record. It
    // follows 65535 headers of 46 bytes, at 3014610, and its size field starts 4 bytes later,
    // after the signature. The value 43 is one below the 44 bytes that the fixed fields need.
    auto zip64_short = test_support::bare_central_directory(0xFFFF);
    test_support::patch_u32(zip64_short, 0xFFFF * 46 + 4, 43);
    struct Row {
        char const* name;
        ZipBytes bytes;
        std::string expected;
    };
    // Most rows break one fact of a good archive by the smallest step, to show that sizes, offsets
    // and counts are compared exactly. The last two sit on either side of the limit of 200000
    // headers, and the error there names the count found and then the limit.
    std::vector<Row> const rows {
        { "21 bytes", ZipBytes(21, 0), INVALID_ZIP },
        { "an empty archive", empty, "ok" },
        { "an archive", small_archive(), "ok" },
        { "bytes after the end record", appended, "ok" },
        { "bytes before the archive", prepended, "ok" },
        { "a comment past the end", long_comment, INVALID_ZIP },
        { "a declared offset past the directory", patched_end(16, 1), INVALID_ZIP },
        { "a directory size one too large", patched_end(12, 1), INVALID_ZIP },
        { "a directory size one too small", patched_end(12, std::uint32_t(-1)), INVALID_ZIP },
        { "a total one too large", [] {
             // Raises both counts from 2 to 3, so they agree with each other and the mismatch lies
             // with the two headers really present. The next row covers counts that differ.
             auto b = patched_end(10, 1, 2);
             test_support::patch_u16(b, test_support::end_record_offset(b) + 8, 3);
             return b;
         }(), INVALID_ZIP },
        { "differing entry counts", patched_end(8, 1, 2), INVALID_ZIP },
        { "an end record on disk 1", patched_end(4, 1, 2), INVALID_ZIP },
        { "ZIP64 markers without a locator", [] {
             // With both counts at the marker value the real numbers must come from a ZIP64
             // record, and this small archive has no locator leading to one.
             auto b = small_archive();
             auto const end = test_support::end_record_offset(b);
             test_support::patch_u16(b, end + 8, 0xFFFF);
             test_support::patch_u16(b, end + 10, 0xFFFF);
             return b;
         }(), INVALID_ZIP },
        { "a ZIP64 end record of size 43", zip64_short, INVALID_ZIP },
        { "200000 central headers", test_support::bare_central_directory(200'000), "ok" },
        { "200001 central headers", test_support::bare_central_directory(200'001),
            "template.package.metadata_entry_count_exceeded:200001:200000" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(precheck_both(row.bytes), row.expected);
    }
}

// Reduces the result to one word or an error code. A refusal by the ZIP reader gets its own
// prefix, so it cannot pass for the manifest error that a row expects.
std::string manifest_outcome(ZipBytes const& bytes)
{
    zip::BytesSource const source(bytes);
    auto const archive = zip::Reader::open(source);
    if (!archive)
        return "reader refused: " + archive.error().message;
    auto const manifest = broker::parse_manifest(**archive);
    return manifest ? "manifest" : manifest.error();
}

// Splices the key in as text, right after the opening brace. A parsed object could not hold the
// same key twice, so the repeated-key row depends on this. raw_value must be valid JSON, and a
// string needs its own quotes.
std::string with_manifest_key(std::string const& key, std::string const& raw_value)
{
    auto text = test_support::manifest_for(test_support::demo_files());
    return "{\"" + key + "\": " + raw_value + "," + text.substr(1);
}

TEST(PackageFormat, ReadsTheManifestAndTellsItsFormat)
{
    auto const honest = test_support::manifest_for(test_support::demo_files());
    auto const entry = [](std::string text) { return test_support::build_zip({ { "manifest.json", std::move(text) } }); };
    // The version is given as JSON text so that its type survives: 2, 2.0 and "2" become an
    // integer, a floating-point number and a string, which the reader tells apart.
    auto const format = [&](char const* raw) {
        auto value = nlohmann::ordered_json::parse(honest);
        value["format_version"] = nlohmann::ordered_json::parse(raw);
        return entry(value.dump());
    };
    // Parses a fresh copy for each row, so one row's edit cannot leak into the next.
    auto const edited = [&](auto const& edit) {
        auto value = nlohmann::ordered_json::parse(honest);
        edit(value);
        return entry(value.dump());
    };
    // Builds a manifest exactly one byte over the limit of 1048576. The version is first set to an
    // empty string so that its key and quotes are counted, then filled with letters that need no
    // escaping, one byte each. Measuring and final text must both use dump(2), as other
    // indentation changes the size.
    auto huge = nlohmann::ordered_json::parse(honest);
    huge["app_version"] = "";
    huge["app_version"] = std::string(1'048'577 - huge.dump(2).size(), 'v');
    auto const huge_text = huge.dump(2);
    struct Row {
        char const* name;
        ZipBytes archive;
        std::string expected;
    };
    // The format decision comes first: a missing manifest, a value that is not an object, or a
    // version that is absent, 1 or not an integer means legacy, while the integers 0 and 3 are
    // unsupported. The strict checks then apply to format 2. The null app version is accepted
    // because the honest manifest has no such key; otherwise it would be a repeat. In the last two
    // rows a bad entry name matters only ahead of the manifest, so the scan stops once the
    // manifest is found.
    std::vector<Row> const rows {
        { "an honest manifest", entry(honest), "manifest" },
        { "no manifest", test_support::build_zip({ { "TEMPLATE.md", "# T" } }), LEGACY },
        { "an empty object", entry("{}"), LEGACY },
        { "an array", entry("[]"), LEGACY },
        { "format 1", format("1"), LEGACY },
        { "format \"2\"", format("\"2\""), LEGACY },
        { "format 2.0", format("2.0"), LEGACY },
        { "format 0", format("0"), "template.package.unsupported_version" },
        { "format 3", format("3"), "template.package.unsupported_version" },
        { "a byte-order mark", entry("\xEF\xBB\xBF" + honest), MANIFEST_INVALID },
        { "trailing text", entry(honest + " x"), MANIFEST_INVALID },
        { "surrounding white space", entry("\n " + honest + "\r\n"), "manifest" },
        { "a repeated key", entry(with_manifest_key("exported_at", "1")), MANIFEST_INVALID },
        { "an unknown key", entry(with_manifest_key("extra", "1")), MANIFEST_INVALID },
        { "a null app version", entry(with_manifest_key("app_version", "null")), "manifest" },
        { "layout 256", edited([](auto& m) { m["dependency_layout_version"] = 256; }), MANIFEST_INVALID },
        { "a size of -1", edited([](auto& m) { m["files"][0]["size"] = -1; }), MANIFEST_INVALID },
        { "a size of 1.5", edited([](auto& m) { m["files"][0]["size"] = 1.5; }), MANIFEST_INVALID },
        { "no package digest", edited([](auto& m) { m.erase("package_digest"); }), MANIFEST_INVALID },
        { "a manifest of 1048577 bytes", entry(huge_text),
            "template.package.manifest_size_exceeded:" + std::to_string(huge_text.size()) + ":1048576" },
        { "a folder named manifest.json", test_support::build_zip({ { "manifest.json/", "" } }), MANIFEST_INVALID },
        { "a link named manifest.json",
            test_support::build_zip({ { "manifest.json", "target", { .unix_mode = 0120777 } } }), MANIFEST_INVALID },
        { "a bad name before the manifest", test_support::build_zip({ { "a\\b", "x" }, { "manifest.json", honest } }),
            "template.package.path_invalid" },
        { "a bad name after the manifest", test_support::build_zip({ { "manifest.json", honest }, { "a\\b", "x" } }),
            "manifest" },
    };
    // Guards the padding arithmetic: with a shorter text the size row would no longer test the
    // limit.
    ASSERT_EQ(huge_text.size(), 1'048'577u);
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(manifest_outcome(row.archive), row.expected);
    }
}

TEST(PackageFormat, PackageDigestCapacityErrorsAndAccounting)
{
    // The digest covers a compact JSON text with fixed key order and no white space. The length
    // check catches a typing slip in this expected text before the hashes are compared.
    std::string const empty_input = R"({"format_version":2,"dependency_layout_version":1,"files":[])" "}";
    ASSERT_EQ(empty_input.size(), 61u);
    EXPECT_EQ(broker::canonical_package_digest({}, 1).value(), "sha256:" + sha256::sha256_hex(empty_input));
    // The layout version is part of the hashed text, so equal files under another layout give
    // another digest.
    EXPECT_NE(broker::canonical_package_digest({}, 2).value(), broker::canonical_package_digest({}, 1).value());
    // The path mixes a quote, a backslash, a tab, a control byte, a slash and a two-byte UTF-8
    // letter. The expected text escapes the first four and leaves the slash and the letter as they
    // are; any other choice would change the digest.
    std::vector<broker::TemplatePackageFile> files { { "a\"\\\t\x01/\xC3\xA9", 1, "sha256:x" }, { "b", 2, "sha256:y" } };
    auto const escaped = R"({"format_version":2,"dependency_layout_version":1,"files":[{"path":"a\"\\\t\u0001/)"
                         "\xC3\xA9" R"(","size":1,"sha256":"sha256:x"},{"path":"b","size":2,"sha256":"sha256:y"}]})";
    EXPECT_EQ(broker::canonical_package_digest(files, 1).value(), "sha256:" + sha256::sha256_hex(std::string(escaped)));
    // The files are hashed in the order given, without sorting, so callers that want a matching
    // digest must supply the same order.
    std::swap(files[0], files[1]);
    EXPECT_NE(broker::canonical_package_digest(files, 1).value(), "sha256:" + sha256::sha256_hex(std::string(escaped)));

    // The last two arguments become actualIsLowerBound and declared. The details follow the code
    // as JSON with sorted keys, and the path is escaped.
    EXPECT_EQ(broker::package::limits::capacity_error("template.package.file_too_large", "docs/a\"\\.bin", 200, 100, false, true),
        R"(template.package.file_too_large:{"actual":200,"actualIsLowerBound":false,"declared":true,"limit":100,"path":"docs/a\"\\.bin"})");

    // The total starts at 4 as if earlier files had been extracted. A chunk of 6 then brings the
    // file to 6 and the total to 10, exactly both limits, and is accepted.
    broker::package::limits::PackageLimits const limits { .max_extracted_bytes = 10, .max_file_bytes = 6 };
    std::uint64_t file = 0, total = 4;
    EXPECT_TRUE(broker::package::limits::account_extracted_chunk("p", 0, file, total, limits));
    EXPECT_TRUE(broker::package::limits::account_extracted_chunk("p", 6, file, total, limits));
    EXPECT_EQ(file, 6u);
    EXPECT_EQ(total, 10u);
    // One more byte would break both limits, 7 over 6 and 11 over 10, and the file limit is the
    // one reported. The actual value is marked as a lower bound because more data may follow this
    // chunk.
    EXPECT_EQ(broker::package::limits::account_extracted_chunk("p", 1, file, total, limits).error(),
        R"(template.package.file_too_large:{"actual":7,"actualIsLowerBound":true,"declared":false,"limit":6,"path":"p"})");
    // Resetting the file counter stands for the start of the next file, so now the total alone is
    // exceeded. It reports 11, not 12, because the chunk refused before was not added.
    file = 0;
    EXPECT_EQ(broker::package::limits::account_extracted_chunk("p", 1, file, total, limits).error(),
        R"(template.package.total_size_exceeded:{"actual":11,"actualIsLowerBound":true,"declared":false,"limit":10,"path":"p"})");
    // Adding this chunk to the total of 10 would wrap around to 9 and look small. It must be
    // refused all the same, and the counters checked afterwards must keep their values.
    auto const max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(broker::package::limits::account_extracted_chunk("p", max, file, total, limits).error(),
        "template.package.file_too_large:{\"actual\":" + std::to_string(max)
            + R"(,"actualIsLowerBound":true,"declared":false,"limit":6,"path":"p"})");
    EXPECT_EQ(file, 0u);
    EXPECT_EQ(total, 10u);
}

TEST(PackageFormat, DependencyManifestRecordsAndIdentifiers)
{
    // The extra text goes straight after the display name, so it has to bring its own leading
    // comma; an empty string leaves a minimal valid entry.
    auto const entry = [](std::string extra) {
        return R"({"schema_version":1,"dependencies":[{"id":"dep_skill_a","kind":"skill","display_name":"A")" + extra
            + "}]}";
    };
    // Both arguments are raw JSON objects, so a row can spoil one of them while the other stays
    // valid.
    auto const metadata = [&](std::string department, std::string version) {
        return entry(R"(,"display_metadata":{"schema_version":1,"department":)" + department + R"(,"version":)"
            + version + "}");
    };
    struct Row {
        char const* name;
        std::string text;
        bool reads;
    };
    // An optional field may be left out but not set to null, and status decides which companions
    // are allowed: known needs a name, unknown and none refuse extra ones. The 1025-byte name ends
    // in a space, so length is measured before any trimming. Published numbers run from 1 to
    // 2^53-1, the end of the range in which a double holds every integer exactly. Schema 2 reads,
    // so reading alone does not show that a version is supported.
    std::vector<Row> const rows {
        { "the empty form", std::string(broker::EMPTY_DEPENDENCY_MANIFEST), true },
        { "an entry", entry(""), true },
        { "a null package digest", entry(R"(,"package_digest":null)"), false },
        { "an unknown key in an entry", entry(R"(,"extra":1)"), false },
        { "schema 256", R"({"schema_version":256,"dependencies":[]})", false },
        { "schema -1", R"({"schema_version":-1,"dependencies":[]})", false },
        { "schema 2 reads", R"({"schema_version":2,"dependencies":[]})", true },
        { "text after the object", std::string(broker::EMPTY_DEPENDENCY_MANIFEST) + " x", false },
        { "a known department", metadata(R"({"status":"known","name":"R&D"})", R"({"status":"none"})"), true },
        { "a known department of spaces", metadata(R"({"status":"known","name":"   "})", R"({"status":"none"})"), false },
        { "a 1024-byte name", metadata(R"({"status":"known","name":")" + std::string(1024, 'n') + "\"}", R"({"status":"none"})"), true },
        { "a 1025-byte name", metadata(R"({"status":"known","name":")" + std::string(1024, 'n') + " \"}", R"({"status":"none"})"), false },
        { "a name with a tab", metadata(R"({"status":"known","name":"a\tb"})", R"({"status":"none"})"), false },
        { "an unknown department with a name", metadata(R"({"status":"unknown","name":"x"})", R"({"status":"none"})"), false },
        { "published 0", metadata(R"({"status":"none"})", R"({"status":"published","number":0})"), false },
        { "published 2^53-1", metadata(R"({"status":"none"})", R"({"status":"published","number":9007199254740991})"), true },
        { "published 2^53", metadata(R"({"status":"none"})", R"({"status":"published","number":9007199254740992})"), false },
        { "a none version with a number", metadata(R"({"status":"none"})", R"({"status":"none","number":1})"), false },
        { "an unknown key in the version", metadata(R"({"status":"none"})", R"({"status":"none","x":1})"), false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(broker::read_dependency_manifest(row.text).has_value(), row.reads);
    }
    // The rows above check only whether reading succeeds; this pins the message for a blank name.
    EXPECT_EQ(broker::read_dependency_manifest(metadata(R"({"status":"known","name":" "})", R"({"status":"none"})")).error(),
        "invalid dependency display metadata");

    struct IdRow {
        std::string id;
        char const* kind;
        bool valid;
    };
    // An id is dep_, the kind, an underscore and a suffix of 1 to 128 characters. The suffix may
    // contain a hyphen or underscore but not start with one, and a dot is refused. The prefix is
    // case-sensitive and must match the kind passed in, so dep_connector_a is valid as a connector
    // and invalid as a skill.
    std::vector<IdRow> const ids {
        { "dep_skill_a-b_9", "skill", true }, { "dep_skill_", "skill", false }, { "dep_skill_-a", "skill", false },
        { "dep_skill__a", "skill", false }, { "dep_skill_a.b", "skill", false },
        { "dep_skill_" + std::string(128, 'a'), "skill", true }, { "dep_skill_" + std::string(129, 'a'), "skill", false },
        { "dep_connector_a", "skill", false }, { "DEP_SKILL_a", "skill", false }, { "dep_connector_a", "connector", true },
        { "dep_skill_a", "agent", false },
    };
    for (auto const& row : ids)
        EXPECT_EQ(broker::valid_dependency_id(row.id, row.kind), row.valid) << row.id << " " << row.kind;
}

} // namespace package_format_test
