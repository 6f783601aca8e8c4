// Publish preparation on a real template root with stub verifiers and a fixed clock: the prepared record and its
// archive, the templates that are not publishable, and the chunk reads with their bounds, expiry and sweep.
#include "template_package_broker/publishing/publish_preparation.h"

#include "support/package_corpus.h"
#include "support/sha256.h"

#include <atomic>
#include <sys/stat.h>
#include <thread>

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
        // As the program names it: the broker's folder in the app home, which work folders are held from.
        m_ports.broker_folder = *broker::broker_app_home_dir() / "template-package-broker";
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
        EXPECT_EQ(read ? read->bytes : read.error(), c.expected);
    }

    // The sweep drops the expired upload and its folder.
    broker::cleanup_expired_managed(m_broker, expires + 1);
    EXPECT_FALSE(fs::exists(archive.parent_path()));
    EXPECT_EQ(outcome(broker::read_prepared_publish_chunk(m_broker, upload.upload_ref, 0, 1, PUBLISH_NOW)),
        "template.package.ref_invalid");
}

// Chunk reads, as asked in the orders an upload may ask them, each give exactly their range's bytes and its
// digest, whether the range was read ahead, read ahead for another package, or read when asked.
TEST_F(PublishPreparation, EveryChunkReadGivesItsRangeAndItsDigestWhateverWasReadAhead)
{
    std::string bytes(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
    std::string const refs[] = { "publish_0123456789abcdef0123456789abcdef", "publish_fedcba9876543210fedcba9876543210" };
    auto const archive = m_home.path() / "package.bin";
    auto const other_archive = m_home.path() / "other.bin";
    test_support::write_file(archive, bytes);
    test_support::write_file(other_archive, bytes.substr(0, 1'000'000));
    (void)m_broker.prepared_uploads.with_locked([&](auto& uploads) {
        uploads[refs[0]] = broker::PreparedPublishPackage { .archive_path = archive,
            .upload = { .upload_ref = refs[0], .file_name = "p.zip", .size_bytes = bytes.size() },
            .expires_at_ms = PUBLISH_NOW + 1 };
        uploads[refs[1]] = broker::PreparedPublishPackage { .archive_path = other_archive,
            .upload = { .upload_ref = refs[1], .file_name = "o.zip", .size_bytes = 1'000'000 },
            .expires_at_ms = PUBLISH_NOW + 1 };
        return true;
    });
    struct Read {
        int package;
        std::uint64_t offset;
        std::uint64_t length;
    };
    auto const check = [&](Read const& read) {
        auto const& source = read.package == 0 ? bytes : bytes.substr(0, 1'000'000);
        auto const chunk = broker::read_prepared_publish_chunk(m_broker, refs[read.package], read.offset, read.length, PUBLISH_NOW);
        ASSERT_TRUE(chunk) << read.offset << ": " << chunk.error();
        EXPECT_EQ(chunk->bytes, source.substr(read.offset, read.length)) << read.offset;
        EXPECT_EQ(chunk->sha256_hex, sha256::sha256_hex(source.substr(read.offset, read.length))) << read.offset;
    };
    constexpr std::uint64_t MIB = 1024 * 1024;
    struct Case {
        char const* name;
        std::vector<Read> reads;
    };
    Case const cases[] = {
        { "in order, to a shorter tail", { { 0, 0, MIB }, { 0, MIB, MIB }, { 0, 2 * MIB, MIB }, { 0, 3 * MIB, 17 } } },
        { "small ranges read in turn", { { 0, 5, 1 }, { 0, 6, 4096 }, { 0, 4102, 4096 } } },
        { "unaligned over several pieces", { { 0, 1, 2 * MIB + 300 }, { 0, MIB - 3, bytes.size() - (MIB - 3) } } },
        { "started again after its read-ahead", { { 0, 0, MIB }, { 0, 0, MIB }, { 0, MIB, MIB }, { 0, 2 * MIB, MIB } } },
        { "a range skipped", { { 0, 0, MIB }, { 0, 2 * MIB, MIB }, { 0, MIB, MIB } } },
        { "the length changed", { { 0, 0, MIB }, { 0, MIB, 1000 }, { 0, MIB + 1000, MIB } } },
        { "two packages in turn",
            { { 0, 0, 400'000 }, { 1, 0, 400'000 }, { 0, 400'000, 400'000 }, { 1, 400'000, 400'000 }, { 1, 800'000, 200'000 } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto const& read : c.reads)
            check(read);
    }
    {
        SCOPED_TRACE("two in flight");
        std::vector<std::thread> lanes;
        std::atomic<std::uint64_t> next { 0 };
        for (int lane = 0; lane < 2; ++lane)
            lanes.emplace_back([&] {
                for (auto at = next.fetch_add(256 * 1024); at < bytes.size(); at = next.fetch_add(256 * 1024))
                    check({ 0, at, std::min<std::uint64_t>(256 * 1024, bytes.size() - at) });
            });
        for (auto& lane : lanes)
            lane.join();
    }
    // A package cut short after its preparation fails the read of a range not read ahead, whether the cut is met
    // by the overlapped reading of a large chunk or by a small chunk read in turn.
    std::filesystem::resize_file(archive, MIB);
    for (auto const& c : { Read { 0, 0, 2 * MIB }, Read { 0, MIB - 10, 100 } }) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(outcome(broker::read_prepared_publish_chunk(m_broker, refs[0], c.offset, c.length, PUBLISH_NOW)),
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
