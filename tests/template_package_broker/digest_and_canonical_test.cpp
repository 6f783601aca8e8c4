/*
 * Pins down the byte-exact forms that digests and baselines depend on: the digest text, the file
 * hash and the canonical JSON. A text digest has the "sha256:" prefix while a file hash is bare,
 * so the tests add or cut the prefix to compare them. File hashing also has to report unreadable
 * paths and obey a cancelled scope. Canonical bytes must come out the same whatever key order the
 * value was read in, and text that is not UTF-8 gives an error instead of bytes.
 */
#include "template_package_broker/import_baseline/canonical_bytes.h"
#include "template_package_broker/foundation/digest.h"
#include "template_package_broker/foundation/execution_cancel.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace broker = template_package_broker;
namespace baseline = template_package_broker::import_baseline;

constexpr auto EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(DigestText, IsSha256AndExactly64LowerCaseDigits)
{
    std::string const abc = broker::sha256_digest("abc");
    EXPECT_EQ(abc, "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(broker::sha256_digest(""), std::string("sha256:") + EMPTY_SHA256);
    std::string const digits = abc.substr(7);
    std::string upper = abc;
    // Index 10 is the fourth digit after the 7-character prefix. "B" is a valid hexadecimal digit
    // and the length is unchanged, so only its case can cause the refusal.
    upper[10] = 'B';
    struct Row {
        char const* name;
        std::string text;
        bool digest;
    };
    // Several rows keep the right length of 71 so that length alone cannot refuse them: "sha-256:"
    // has 8 characters and is followed by 63 digits.
    Row const rows[] = {
        { "made_here", abc, true },
        { "70_bytes", abc.substr(0, 70), false },
        { "72_bytes", abc + "0", false },
        { "upper_case_prefix", "SHA256:" + digits, false },
        { "hyphenated_prefix", "sha-256:" + digits.substr(1), false },
        { "upper_case_digit", upper, false },
        { "line_break_after", abc + "\n", false },
        { "bare_digits", digits, false },
        { "not_hex", "sha256:" + std::string(63, '0') + "g", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(broker::is_sha256_digest(row.text), row.digest);
    }
}

TEST(DigestFile, HashesTheWholeFileInBareFormAndHonoursTheScope)
{
    test_support::TempDir dir("kelvo-digest");
    // Empty, exactly 64 KiB, and one byte past 128 KiB: a reader that drops a short last block
    // would fail on the third.
    for (std::size_t size : { std::size_t(0), std::size_t(65'536), std::size_t(2 * 65'536 + 1) }) {
        SCOPED_TRACE(size);
        std::string const content(size, 'q');
        std::ofstream(dir / "file", std::ios::binary | std::ios::trunc) << content;
        auto const digest = broker::sha256_file(dir / "file");
        ASSERT_TRUE(digest) << digest.error();
        EXPECT_EQ("sha256:" + *digest, broker::sha256_digest(content));
    }
    auto const failed = std::unexpected(std::string("template.package.stage_failed"));
    EXPECT_EQ(broker::sha256_file(dir / "missing"), failed);
    // A folder can be named but not read as a file, and gives the same error as a missing path.
    EXPECT_EQ(broker::sha256_file(dir.path()), failed);

    namespace cancel = template_package_broker::foundation::execution_cancel;
    cancel::Cancellation const token;
    std::expected<std::string, std::string> hashed;
    (void)cancel::scope(token, [&]() -> std::expected<void, std::string> {
        token.cancel();
        // The file from the last round still exists, so the error can come only from the cancelled
        // token.
        hashed = broker::sha256_file(dir / "file");
        return {};
    });
    EXPECT_EQ(hashed, std::unexpected(std::string("template.package.cancelled")));
}

TEST(CanonicalBytes, SortKeysAtEveryDepthAndWriteCompactJson)
{
    struct Row {
        char const* name;
        std::string ordered_text; // read keeping its key order
        std::string bytes;
    };
    // Keys sort by their UTF-8 bytes: "B" (0x42) comes before "a" (0x61), "a" before the longer
    // "ab", and "é" (0xC3 0xA9) last.
    Row const rows[] = {
        { "nested_in_arrays", R"({"b":"\n\t\u001f/é","a":[{"z":1,"y":null}]})",
            "{\"a\":[{\"y\":null,\"z\":1}],\"b\":\"\\n\\t\\u001f/\xC3\xA9\"}" },
        { "prefix_key_first", R"({"ab":1,"a":2,"B":3,"é":4})", "{\"B\":3,\"a\":2,\"ab\":1,\"\xC3\xA9\":4}" },
        { "array_order_kept", R"([3,1,{"d":[],"c":{}}])", R"([3,1,{"c":{},"d":[]}])" },
        { "escapes", R"(["\"\\\b\f\r\u0000\u007f"])", "[\"\\\"\\\\\\b\\f\\r\\u0000\x7F\"]" },
        { "numbers", R"([18446744073709551615,-3,0.5,1e300])", "[18446744073709551615,-3,0.5,1e+300]" },
        { "scalars", R"([true,false,null,""])", R"([true,false,null,""])" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const ordered = OrderedJson::parse(row.ordered_text);
        EXPECT_EQ(baseline::canonical_bytes(ordered), row.bytes);
        EXPECT_EQ(baseline::canonical_bytes(Json::parse(row.ordered_text)), row.bytes)
            << "any order gives the same bytes";
        EXPECT_EQ(baseline::sorted(ordered), Json::parse(row.ordered_text));
    }
    auto const refused = std::unexpected(std::string("template.package.import_baseline_invalid"));
    // The byte 0xFF never occurs in UTF-8. It is tried as a value and as a key, and both must give
    // the error rather than an exception.
    EXPECT_EQ(baseline::canonical_bytes(Json { { "path", std::string("a\xFF") } }), refused);
    EXPECT_EQ(baseline::canonical_bytes(Json { { std::string("k\xFF"), 1 } }), refused);
}

} // namespace
