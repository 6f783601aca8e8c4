// A chunk of a prepared publish package sent to the usage-service fake: the exact bytes with one X-Chunk-SHA256
// whatever the caller sent under that name, and the range refusals that come before the token is looked at.
#include "auth/corvenath/tovrel_api/template_package_chunk.h"

#include "auth/corvenath/tovrel_api/request_rules.h"
#include "support/base64.h"
#include "support/fake_http_service.h"
#include "support/file_text.h"
#include "support/sha256.h"
#include "support/temp_dir.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/broker_state.h"

#include <gtest/gtest.h>

#include <limits>

namespace template_package_chunk_test {

using namespace auth_corvenath;
namespace broker = template_package_broker;

// The fake service is shared by the whole suite while broker, folder and archive are made anew for
// each test, so only the service needs clearing between tests.
class TemplatePackageChunkSend : public ::testing::Test {
protected:
    // release() leaves the raw static pointer as sole owner, which is why TearDownTestSuite
    // deletes it. A fake that did not start shows up as null in SetUp.
    static void SetUpTestSuite() { s_service = test_support::FakeHttpService::start_fake("fake_marketplace.mjs").release(); }
    static void TearDownTestSuite() { delete s_service; }
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so send() can use the pointer
        // without a check of its own.
        ASSERT_NE(s_service, nullptr);
        s_service->clear();
        test_support::write_file(m_archive, m_package);
        (void)m_broker.prepared_uploads.with_locked([&](auto& uploads) {
            // Size and digest are taken from the same string that was just written to the archive,
            // so the entry and the file on disk agree. The largest possible expiry keeps the clock
            // out of the tests that use this entry.
            uploads["publish_ok"] = broker::PreparedPublishPackage { .archive_path = m_archive,
                .upload = { .upload_ref = "publish_ok",
                    .file_name = "alpha.zip",
                    .size_bytes = m_package.size(),
                    .sha256 = sha256::sha256_hex(m_package),
                    .package_digest = "",
                    .dependency_manifest_digest = "" },
                .expires_at_ms = std::numeric_limits<std::uint64_t>::max() };
            // The copy differs from the good entry in its expiry alone, so a refusal of it can
            // only come from the time.
            uploads["publish_old"] = uploads["publish_ok"];
            uploads["publish_old"].expires_at_ms = 1;
            return true;
        });
    }

    std::expected<Json, std::string> send(std::string ref, std::uint64_t offset, std::uint64_t length,
        std::string token = "tok", std::optional<ForwardedHeaders> headers = std::nullopt)
    {
        // The bytes stay empty because the caller names only a reference and a range; the body
        // that arrives is read from the prepared archive.
        TemplatePackageChunk chunk { .upload = { .base = s_service->http_base(),
                                         .token = std::move(token),
                                         .path = "/api/tovrel/templates/tpl-9/chunks",
                                         .bytes = {},
                                         .headers = std::move(headers),
                                         .operation_id = std::nullopt,
                                         .execution_id = std::nullopt },
            .upload_ref = std::move(ref),
            .offset = offset,
            .length = length };
        return corvenath_tovrel_template_package_chunk(m_broker, std::move(chunk), TovrelAllowListRules());
    }

    static inline test_support::FakeHttpService* s_service = nullptr;
    test_support::TempDir m_dir { "kelvo-package-chunk" };
    std::filesystem::path m_archive = m_dir.path() / "publish" / "publish_ok" / "template-package-v2.zip";
    // 18 bytes: "PK" at offsets 0 and 1, then sixteen digits and letters from offset 2.
    std::string m_package = "PK0123456789abcdef";
    broker::TemplatePackageBrokerState m_broker;
};

TEST_F(TemplatePackageChunkSend, TheRangeGoesOutWithItsOneDigest)
{
    // Offset 2 and length 10 select "0123456789", whose last byte is 2 + 10 - 1 = 11, hence "bytes
    // 2-11/18". The other four names differ from the digest header only in letter case or outer
    // blanks.
    auto const sent = send("publish_ok", 2, 10, "tok",
        ForwardedHeaders { { "x-chunk-sha256", "forged" }, { "X-CHUNK-SHA256", "forged" }, { " X-Chunk-SHA256 ", "forged" },
            { "X-Chunk-SHA256\t", "forged" }, { "content-range", "bytes 2-11/18" } });
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ((*sent)["received"], 10);
    auto const puts = s_service->requests_to("/api/tovrel/templates/tpl-9/chunks");
    ASSERT_EQ(puts.size(), 1U);
    EXPECT_EQ(puts[0]["method"], "PUT");
    EXPECT_EQ(base64::decode(puts[0]["bodyBase64"].get<std::string>()).value_or(""), m_package.substr(2, 10));
    std::vector<std::string> digests;
    // The raw header pairs are walked because a lookup by name would return one value and hide a
    // second header. The length 14 is tested first, since this form of std::equal takes the length
    // of its second text for granted.
    for (auto const& [name, value] : puts[0]["headers"].get<std::vector<std::pair<std::string, std::string>>>())
        if (name.size() == 14 && std::equal(name.begin(), name.end(), "x-chunk-sha256",
                [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            digests.push_back(value);
    // Comparing the whole list checks the count and the value together: one header, holding the
    // digest of the ten bytes sent and not of the package.
    EXPECT_EQ(digests, std::vector<std::string> { sha256::sha256_hex(m_package.substr(2, 10)) });
    EXPECT_EQ(test_support::recorded_header(puts[0], "Content-Range"), "bytes 2-11/18");
}

TEST_F(TemplatePackageChunkSend, RangeRefusalsComeBeforeTheTokenAndSendNothing)
{
    struct Case {
        char const* ref;
        std::uint64_t offset;
        std::uint64_t length;
        char const* expected;
    };
    // 10 + 9 = 19 runs one byte past the 18 of the package. An empty range, an unknown reference
    // and an overlong range share one code, and only the expired entry has its own.
    Case const cases[] = {
        { "publish_ok", 0, 0, "template.package.ref_invalid" },
        { "publish_none", 0, 1, "template.package.ref_invalid" },
        { "publish_ok", 10, 9, "template.package.ref_invalid" },
        { "publish_old", 0, 1, "template.package.ref_expired" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.ref);
        // The blank token would fail by itself, so a range code in the answer shows which check
        // ran first.
        auto const sent = send(c.ref, c.offset, c.length, "  ");
        EXPECT_EQ(sent ? std::string("sent") : sent.error(), c.expected);
    }
    // The counterpart of the rows: with a good range the same blank token is what stops the call.
    EXPECT_EQ(send("publish_ok", 0, 1, "  ").error(), "Corvenath auth token is empty");
    EXPECT_TRUE(s_service->requests().empty());
}

} // namespace template_package_chunk_test
