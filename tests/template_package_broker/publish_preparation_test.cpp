// Publish preparation on a real template root with stub verifiers and a fixed clock: the prepared record and its
// archive, the templates that are not publishable, and the chunk reads with their bounds, expiry and sweep.
#include "template_package_broker/publishing/publish_preparation.h"

#include "support/sha256.h"

#include <sys/stat.h>

#include "install_fixture.h"
#include "maintenance_fixture.h"

namespace publish_preparation_test {

using namespace maintenance_fixture;
using maintenance_fixture::outcome;
using install_fixture::write_tree;

constexpr std::uint64_t PUBLISH_NOW = 1'700'000'000'000;

class PublishPreparation : public MaintenanceRoot {
protected:
    void SetUp() override
    {
        MaintenanceRoot::SetUp();
        m_ports.broker_folder = m_home.path() / "template-package-broker";
        write_tree(m_root / "alpha",
            { { "TEMPLATE.md", "# Alpha\n" }, { "template-dependencies.json", test_support::EMPTY_DEPENDENCIES } });
    }

    broker::TemplatePackageBrokerState m_broker;
    broker::PublishPorts m_ports {
        .connector_verifier = [](fs::path const&, std::string const&) -> std::expected<void, std::string> { return {}; },
        .skill_verifier = [](fs::path const&, std::string const&, std::string const&,
                              std::vector<std::string> const&) -> std::expected<void, std::string> { return {}; },
        .now_ms = [] { return PUBLISH_NOW; },
        .broker_folder = {},
        .app_version = "1.0.0",
    };
};

TEST_F(PublishPreparation, APreparedPackageIsHeldAndReadInChunks)
{
    auto const old_mask = ::umask(022);
    auto const prepared = broker::prepare_publish_v2(m_ports, m_broker, "alpha");
    ::umask(old_mask);
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_TRUE(prepared->has_value());
    auto const& upload = **prepared;
    EXPECT_TRUE(broker::is_opaque_ref("publish", upload.upload_ref));
    auto const archive = m_ports.broker_folder / "publish" / upload.upload_ref / "template-package-v2.zip";
    auto const bytes = test_support::file_text(archive);
    EXPECT_EQ(upload.size_bytes, bytes.size());
    EXPECT_EQ(upload.sha256, sha256::sha256_hex(bytes));
    EXPECT_EQ(upload.file_name, "alpha.zip");
    EXPECT_EQ(fs::status(archive.parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(archive).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> keys;
    auto const record = broker::to_json(upload);
    for (auto const& [key, value] : record.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "uploadRef", "fileName", "sizeBytes", "sha256", "packageDigest",
                        "dependencyManifestDigest" }));

    auto const size = upload.size_bytes;
    auto const expires = PUBLISH_NOW + broker::PREPARED_PUBLISH_LIFETIME_MS;
    struct Case {
        char const* name;
        std::string ref;
        std::uint64_t offset;
        std::uint64_t length;
        std::uint64_t now;
        std::string expected; // the bytes, or the error
    };
    std::vector<Case> const cases {
        { "whole", upload.upload_ref, 0, size, PUBLISH_NOW, bytes },
        { "tail", upload.upload_ref, size - 3, 3, expires, bytes.substr(size - 3) },
        { "past the end", upload.upload_ref, size - 2, 3, PUBLISH_NOW, "template.package.ref_invalid" },
        { "overflow", upload.upload_ref, ~std::uint64_t { 0 }, 2, PUBLISH_NOW, "template.package.ref_invalid" },
        { "length 0", upload.upload_ref, 0, 0, PUBLISH_NOW, "template.package.ref_invalid" },
        { "over 8 MiB", upload.upload_ref, 0, broker::MAX_PUBLISH_CHUNK_BYTES + 1, PUBLISH_NOW,
            "template.package.ref_invalid" },
        { "blank", "  ", 0, 1, PUBLISH_NOW, "template.package.ref_invalid" },
        { "padded", " " + upload.upload_ref + " ", 0, 1, PUBLISH_NOW, "template.package.ref_invalid" },
        { "expired", upload.upload_ref, 0, 1, expires + 1, "template.package.ref_expired" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const read = broker::read_prepared_publish_chunk(m_broker, c.ref, c.offset, c.length, c.now);
        EXPECT_EQ(read ? *read : read.error(), c.expected);
    }

    // The sweep drops the expired upload and its folder.
    broker::cleanup_expired_managed(m_broker, expires + 1);
    EXPECT_FALSE(fs::exists(archive.parent_path()));
    EXPECT_EQ(outcome(broker::read_prepared_publish_chunk(m_broker, upload.upload_ref, 0, 1, PUBLISH_NOW)),
        "template.package.ref_invalid");
}

// Chunks over the hashing read's pieces: the digest fed while reading is the digest of exactly the bytes returned.
TEST_F(PublishPreparation, AChunkReadWithADigestHashesExactlyItsBytes)
{
    std::string bytes(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
    auto const archive = m_home.path() / "package.bin";
    test_support::write_file(archive, bytes);
    std::string const ref = "publish_0123456789abcdef0123456789abcdef";
    (void)m_broker.prepared_uploads.with_locked([&](auto& uploads) {
        uploads[ref] = broker::PreparedPublishPackage { .archive_path = archive,
            .upload = { .upload_ref = ref, .file_name = "p.zip", .size_bytes = bytes.size() },
            .expires_at_ms = PUBLISH_NOW + 1 };
        return true;
    });
    struct Case {
        char const* name;
        std::uint64_t offset;
        std::uint64_t length;
    };
    Case const cases[] = {
        { "one byte", 5, 1 },
        { "inside one piece", 1000, 4096 },
        { "over several pieces, unaligned", 1, 2 * 1024 * 1024 + 300 },
        { "the tail", 1024 * 1024 - 3, bytes.size() - (1024 * 1024 - 3) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        sha256::Sha256 digest;
        auto const read = broker::read_prepared_publish_chunk(m_broker, ref, c.offset, c.length, PUBLISH_NOW, &digest);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, bytes.substr(c.offset, c.length));
        EXPECT_EQ(digest.finish_hex(), sha256::sha256_hex(bytes.substr(c.offset, c.length)));
    }
    // A package cut short after its preparation fails the read, whether the cut is met by the overlapped
    // reading of a large chunk or by a small chunk read in turn.
    std::filesystem::resize_file(archive, 1024 * 1024);
    for (auto const& c : { Case { "large", 0, 2 * 1024 * 1024 }, Case { "small", 1024 * 1024 - 10, 100 } }) {
        SCOPED_TRACE(c.name);
        sha256::Sha256 digest;
        EXPECT_EQ(outcome(broker::read_prepared_publish_chunk(m_broker, ref, c.offset, c.length, PUBLISH_NOW, &digest)),
            "template.package.ref_invalid");
    }
}

TEST_F(PublishPreparation, TemplatesThatCannotBePublishedLeaveNoFolder)
{
    write_tree(m_root / "plain", { { "TEMPLATE.md", "# Plain\n" } });
    write_tree(m_root / "future",
        { { "TEMPLATE.md", "# F\n" }, { "template-dependencies.json", R"({"schema_version":2,"dependencies":[]})" } });
    write_tree(m_root / "authoring", { { "TEMPLATE.md", "# A\n" },
                                         { "template-dependencies.json", test_support::EMPTY_DEPENDENCIES },
                                         { ".template-authoring-transaction.json", "{}" } });
    struct Case {
        char const* id;
        std::string expected;
    };
    Case const cases[] = {
        { "plain", "null" },
        { "future", "template.package.manifest_invalid" },
        { "authoring", "template.package.authoring_recovery_required" },
        { "missing", "template.package.ref_invalid" },
        { "../alpha", "template.package.path_invalid" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        auto const prepared = broker::prepare_publish_v2(m_ports, m_broker, c.id);
        EXPECT_EQ(prepared ? (prepared->has_value() ? "upload" : "null") : prepared.error(), c.expected);
    }
    EXPECT_FALSE(fs::exists(m_ports.broker_folder / "publish"));
}

} // namespace publish_preparation_test
