// The connector snapshot: what it reads and hashes, the verified-snapshot cache (a pure unit on an injected
// clock), the verification scratch folder, and the configuration folder it writes out.

#include "connector_tree_fixture.h"
#include "local_template_fixture.h"
#include "template_package_broker/preview/connector_file_reads.h"
#include "template_package_broker/preview/connector_preview.h"
#include "template_package_broker/preview/piece_feed.h"

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
namespace broker = template_package_broker;
namespace cp = template_package_broker::preview::connector_preview;
using connector_tree_fixture::ConnectorFiles;
using connector_tree_fixture::write_connector_template;
using local_template_fixture::outcome_text;

// Builds a snapshot whose weight is set by the caller: one package entry of the given number of
// bytes. The cache tests below count on the weight being those content bytes alone. A body of
// exactly MAX_CACHE_WEIGHT must still fit, which it could not if the path or the digest were
// counted too.
cp::SharedSnapshot cache_test_snapshot(std::string const& digest, std::size_t bytes)
{
    auto snapshot = std::make_shared<cp::Snapshot>();
    snapshot->digest = digest;
    snapshot->contents.emplace("dependencies/c/package.kelvo-connector", std::string(bytes, 'x'));
    return snapshot;
}

// The identity's first and last parts and the template folder are fixed, so two keys differ just
// by dependency or by user. The first kind of difference tests eviction, the second tests the
// purge on a change of identity.
cp::CacheKey cache_test_key(std::string const& dependency, std::string const& user = "u1")
{
    return { { 1, user, "c1" }, "/t/x", dependency };
}

TEST(ConnectorPreviewCache, KeepsSixteenEntriesAndThirtyTwoMebibytes)
{
    cp::Cache cache;
    // The third argument of insert is the current time, from which the expiry follows. Times 1000
    // to 1015 give c0 the earliest expiry, so the entry that must go when a seventeenth arrives at
    // 2000 is certain.
    for (int i = 0; i < 16; ++i)
        cache.insert(cache_test_key("c" + std::to_string(i)), cache_test_snapshot("d", 10), 1000 + i);
    EXPECT_EQ(cache.size(), 16U);
    cache.insert(cache_test_key("c16"), cache_test_snapshot("d", 10), 2000);
    EXPECT_EQ(cache.size(), 16U);
    EXPECT_FALSE(cache.contains(cache_test_key("c0"))) << "the oldest expiry goes first";
    EXPECT_TRUE(cache.contains(cache_test_key("c1")));
    EXPECT_TRUE(cache.contains(cache_test_key("c16")));

    cp::Cache heavy;
    heavy.insert(cache_test_key("big"), cache_test_snapshot("d", 40 * 1024 * 1024), 0);
    EXPECT_EQ(heavy.size(), 0U) << "a snapshot over 32 MiB is never kept";
    // Two entries of 20 MiB make 40 MiB, over the limit of 32, so inserting b at time 1 has to
    // push out a, which was inserted at time 0. The oversized entry tried before them must have
    // left no weight behind.
    heavy.insert(cache_test_key("a"), cache_test_snapshot("d", 20 * 1024 * 1024), 0);
    heavy.insert(cache_test_key("b"), cache_test_snapshot("d", 20 * 1024 * 1024), 1);
    EXPECT_FALSE(heavy.contains(cache_test_key("a")));
    EXPECT_TRUE(heavy.contains(cache_test_key("b")));
    EXPECT_LE(heavy.total_weight(), cp::MAX_CACHE_WEIGHT);
    // With b still held the total would be 20 + 32 = 52 MiB, so b has to go. The new entry then
    // fills the limit exactly, which shows that the limit itself is allowed.
    heavy.insert(cache_test_key("whole"), cache_test_snapshot("d", cp::MAX_CACHE_WEIGHT), 2);
    EXPECT_EQ(heavy.size(), 1U) << "exactly 32 MiB fits once the others are evicted";
}

TEST(ConnectorPreviewCache, ReusesOnlyTheSameIdentityDigestAndLife)
{
    struct Case {
        char const* name;
        cp::CacheKey asked;
        char const* digest;
        std::uint64_t now;
        bool reused;
    };
    // Each entry is inserted at time 0 and lives 300,000 ms. A lookup at 299,999 still finds it
    // and one at 300,000 does not, so the expiry moment itself already counts as expired.
    std::vector<Case> const cases {
        { "same everything", cache_test_key("c"), "d1", 299'999, true },
        { "other digest", cache_test_key("c"), "d2", 10, false },
        { "expiry reached", cache_test_key("c"), "d1", 300'000, false },
        { "another user", cache_test_key("c", "u2"), "d1", 10, false },
    };
    // A new cache for each case keeps them independent: a lookup can change the cache, since a hit
    // renews the life and another identity purges the entries.
    for (auto const& c : cases) {
        cp::Cache cache;
        cache.insert(cache_test_key("c"), cache_test_snapshot("d1", 1), 0);
        EXPECT_EQ(cache.reusable(c.asked, c.digest, c.now) != nullptr, c.reused) << c.name;
    }
    cp::Cache cache;
    cache.insert(cache_test_key("c"), cache_test_snapshot("d1", 1), 0);
    (void)cache.reusable(cache_test_key("other", "u2"), "d1", 1);
    EXPECT_EQ(cache.size(), 0U) << "a lookup by another identity purges the entries of the one before";
    // Added without a check, 300,000 to the maximum minus 5 would wrap round to 299,994, and the
    // entry would look long expired at the lookup four ticks later. Held at the maximum, the
    // expiry still lies one tick after that lookup.
    cache.insert(cache_test_key("c"), cache_test_snapshot("d1", 1), std::numeric_limits<std::uint64_t>::max() - 5);
    EXPECT_NE(cache.reusable(cache_test_key("c"), "d1", std::numeric_limits<std::uint64_t>::max() - 1), nullptr)
        << "the expiry saturates instead of wrapping";
}

// A feed takes every published byte once and in order, across a buffer that moves after a drain, or stops for good
// at the first refusal; on its own thread or inline alike.
TEST(ConnectorPieceFeed, TakesEveryPublishedByteInOrderOrStopsAtARefusal)
{
    // The at / 251 term shifts the pattern every 251 bytes, so it does not simply repeat every 256
    // as at * 7 alone would. A piece that is skipped, taken twice or out of order therefore shows
    // in the comparison with the source.
    std::string const bytes = [] {
        std::string made(300'000, '\0');
        for (std::size_t at = 0; at < made.size(); ++at)
            made[at] = static_cast<char>(at * 7 + at / 251);
        return made;
    }();
    struct Case {
        char const* name;
        cp::PieceFeed::Threading threading;
        std::size_t refuse_from; // the taker refuses once it holds this many bytes
    };
    // One more than the taker can ever hold, so the refusal test in the lambda below cannot come
    // true for these cases.
    auto const never = bytes.size() + 1;
    std::vector<Case> const cases {
        { "own thread", cp::PieceFeed::Threading::OwnThread, never },
        { "inline", cp::PieceFeed::Threading::Inline, never },
        { "own thread, refused midway", cp::PieceFeed::Threading::OwnThread, 100'000 },
        { "inline, refused midway", cp::PieceFeed::Threading::Inline, 100'000 },
    };
    for (auto const& c : cases) {
        std::string taken;
        // With OwnThread this runs on the feed's thread while the test goes on publishing, so
        // taken is not read here until finish() has returned. The size is tested before the
        // append, so a refusing taker can end up holding more than refuse_from bytes.
        auto feed = cp::PieceFeed::start([&](std::string_view more) {
            if (taken.size() >= c.refuse_from)
                return false;
            taken.append(more);
            return true;
        }, c.threading);
        // The reader's buffer moves halfway, as a file that grows while read makes it.
        auto first = std::make_unique<std::string>(bytes.substr(0, 150'000));
        // The second argument of publish is the total number of bytes now valid from the start of
        // the buffer, not the length of the new piece. The calls here say 10,000, 20,000 and so on
        // up to 150,000.
        for (std::size_t end = 10'000; end <= first->size(); end += 10'000)
            feed->publish(first->data(), end);
        // The old buffer may be freed only after drain() has returned, because until then the
        // feed's thread may still be reading from it. The new buffer holds the same first 150,000
        // bytes, so the feed can carry on at the same offset.
        feed->drain();
        auto const moved = std::make_unique<std::string>(bytes);
        first.reset();
        for (std::size_t end = 160'000; end <= moved->size(); end += 20'000)
            feed->publish(moved->data(), end);
        // The loop above already ended at 300,000, the full size, so this call publishes nothing
        // new. It must not make the taker receive the tail a second time.
        feed->publish(moved->data(), moved->size());
        // An unrefused feed must finish with true and the whole input. A refused one must finish
        // with false, holding a true prefix of the input: at least 100,000 bytes but not all
        // 300,000, with nothing taken after the refusal.
        bool const whole = c.refuse_from == never;
        EXPECT_EQ(feed->finish(), whole) << c.name;
        if (whole)
            EXPECT_TRUE(taken == bytes) << c.name;
        else
            EXPECT_TRUE(taken.size() >= c.refuse_from && taken.size() < bytes.size() && bytes.starts_with(taken)) << c.name;
    }
    // Declared before the feed so that the bytes outlive it: the feed's thread may still be
    // reading them while the feed is being destroyed.
    std::string const kept(50'000, 'k');
    auto abandoned = cp::PieceFeed::start([](std::string_view) { return true; }, cp::PieceFeed::Threading::OwnThread);
    abandoned->publish(kept.data(), kept.size());
    abandoned.reset(); // a read that failed midway: the feed ends without finish()
}

// Each test gets a template with two connectors, of which dep_connector_b has no description file,
// and drives the snapshot code through request(). The cache, the clock and the verification hook
// live in the fixture, so a test can move time, count verifications or edit the template between
// two calls.
class ConnectorPreviewTest : public local_template_fixture::LocalTemplateTest {
protected:
    void SetUp() override
    {
        LocalTemplateTest::SetUp();
        m_dir = m_root / "conn";
        write_connector_template(m_dir, { { "dep_connector_a", "PACKAGE-A", R"({"schema_version":1,"description":"Alpha"})" },
                                            { "dep_connector_b", "PACKAGE-B" } });
    }

    // The verifier takes the Gateway's place: it hashes the scratch package and compares that with
    // the digest it is given. It runs m_during_verify first, and since the hook edits the template
    // and not the scratch copy, the verification still passes. A change made there has to be
    // caught by the check of the template that follows.
    cp::SnapshotRequest request(std::string dependency = "dep_connector_a", std::optional<std::string> expected = {})
    {
        return { .cache = m_cache, .template_dir = m_dir, .dependency_id = std::move(dependency),
            .identity = { 1, "u1", "c1" }, .expected_digest = std::move(expected), .work_folder = m_work,
            .verifier = [this](fs::path const& package, std::string const& digest) -> std::expected<void, std::string> {
                ++m_verifications;
                m_verified_package = package;
                if (m_during_verify)
                    m_during_verify();
                return broker::sha256_digest(test_support::file_text(package)) == digest
                    ? std::expected<void, std::string>()
                    : std::unexpected(std::string("template.package.digest_mismatch"));
            },
            .identity_check = [] { return std::expected<void, std::string>(); },
            .clock = [this] { return m_now; } };
    }

    // The digest as this test reads the rule: the files, the instance descriptor and the whole manifest.
    std::string expected_digest_of(std::string const& id) const
    {
        // The hash is taken over the dumped text, so the order of the files counts: they are
        // listed by name, configuration first. A file that does not exist gets no record at all.
        Json files = Json::array();
        for (auto const name : { "config.snapshot.json", "package.kelvo-connector", "resource.metadata.json" }) {
            auto const path = m_dir / "dependencies" / id / name;
            if (!fs::exists(path))
                continue;
            auto const bytes = test_support::file_text(path);
            files.push_back({ { "path", "dependencies/" + id + "/" + name }, { "sha256", broker::sha256_digest(bytes) },
                { "size", bytes.size() } });
        }
        // A missing instance descriptor is written as a null value and its key stays, unlike a
        // missing dependency file, which is left out of the list.
        auto const instance = m_dir / "template-instance.json";
        Json const document { { "files", files },
            { "instance", fs::exists(instance) ? Json(broker::sha256_digest(test_support::file_text(instance))) : Json() },
            { "manifest", broker::sha256_digest(test_support::file_text(m_dir / "template-dependencies.json")) } };
        return broker::sha256_digest(document.dump());
    }

    fs::path m_dir;
    // Not created by the fixture: one test checks that a dependency which is no connector leaves
    // this path absent.
    fs::path m_work = m_home.path() / "work";
    PoisonableMutex<cp::Cache> m_cache;
    // Milliseconds, read through the request's clock. Tests add to it instead of waiting.
    std::uint64_t m_now = 1'000'000;
    int m_verifications = 0;
    // Kept from the last verification so that a test can check afterwards that the scratch copy is
    // gone.
    fs::path m_verified_package;
    std::function<void()> m_during_verify;
};

TEST_F(ConnectorPreviewTest, CaptureHashesTheDependencyFilesInstanceAndWholeManifest)
{
    auto const a = cp::capture(m_dir, "dep_connector_a");
    ASSERT_TRUE(a && *a) << outcome_text(a);
    EXPECT_EQ((*a)->digest, expected_digest_of("dep_connector_a"));
    ASSERT_EQ((*a)->files.size(), 3U);
    EXPECT_EQ((*a)->files[0].path, "dependencies/dep_connector_a/config.snapshot.json");
    // The manifest carried by the snapshot is cut down to the one dependency asked for, while the
    // digest covers the whole manifest file. An edit to another entry therefore changes the digest
    // but not this text.
    auto const entry = Json::parse((*a)->dependency_manifest);
    EXPECT_EQ(entry["dependencies"].size(), 1U);
    EXPECT_EQ(entry["dependencies"][0]["id"], "dep_connector_a");
    auto const b = cp::capture(m_dir, "dep_connector_b");
    ASSERT_TRUE(b && *b);
    EXPECT_EQ((*b)->files.size(), 2U) << "no description file, no record";

    // A package of many read pieces and huge pages, whose last piece is short.
    std::string large(9 * 1024 * 1024 + 3, '\0');
    for (std::size_t at = 0; at < large.size(); ++at)
        large[at] = static_cast<char>((at * 2654435761u) >> 13);
    // The manifest still declares the digest of the old small package, and the capture succeeds
    // all the same. Capturing records what is on disk; comparing the package with its declared
    // digest is left to the verifier.
    test_support::write_file(m_dir / "dependencies" / "dep_connector_b" / "package.kelvo-connector", large);
    auto const big = cp::capture(m_dir, "dep_connector_b");
    ASSERT_TRUE(big && *big) << outcome_text(big);
    EXPECT_EQ((*big)->digest, expected_digest_of("dep_connector_b"));
    EXPECT_TRUE((*big)->contents.at("dependencies/dep_connector_b/package.kelvo-connector") == large);

    fs::remove(m_dir / "template-instance.json");
    auto const without_instance = cp::capture(m_dir, "dep_connector_a");
    ASSERT_TRUE(without_instance && *without_instance);
    EXPECT_NE((*without_instance)->digest, (*a)->digest);
    EXPECT_EQ((*without_instance)->digest, expected_digest_of("dep_connector_a"));
}

TEST_F(ConnectorPreviewTest, CaptureRefusesBadIdsManifestsAndFiles)
{
    struct Case {
        char const* name;
        std::string dependency;
        std::function<void(fs::path const&)> spoil;
        char const* error;
    };
    auto const manifest_with = [](Json extra) {
        return [extra](fs::path const& dir) { write_connector_template(dir, { { "dep_connector_a", "P" } }, extra); };
    };
    // The first two ids are refused for their form, the third because the manifest does not list
    // it. The blank name sits in a skill entry while the connector asked for is in order, so the
    // whole manifest is checked and not just the wanted entry.
    std::vector<Case> const cases {
        { "129-byte id", std::string(129, 'a'), {}, "template.package.path_invalid" },
        { "dot in id", "dep.a", {}, "template.package.path_invalid" },
        { "not listed", "dep_connector_z", {}, "template.package.ref_invalid" },
        { "schema 2", "dep_connector_a",
            [](fs::path const& dir) {
                test_support::write_file(dir / "template-dependencies.json", R"({"schema_version":2,"dependencies":[]})");
            },
            "template.package.manifest_invalid" },
        { "duplicate id", "dep_connector_a", manifest_with(Json::array({ connector_tree_fixture::connector_entry({ "dep_connector_a", "P" }) })),
            "template.package.manifest_invalid" },
        { "blank name elsewhere", "dep_connector_a",
            manifest_with(Json::array({ { { "id", "dep_skill_s" }, { "kind", "skill" }, { "display_name", "  " } } })),
            "template.package.manifest_invalid" },
        { "description at the cap + 1", "dep_connector_a",
            [](fs::path const& dir) {
                test_support::write_file(dir / "dependencies/dep_connector_a/resource.metadata.json", std::string(65'537, ' '));
            },
            "template.package.file_too_large" },
    };
    for (auto const& c : cases) {
        auto const dir = m_root / "spoiled";
        // Emptied before each case, so that what the previous one spoiled cannot decide the
        // outcome of the next.
        fs::remove_all(dir);
        write_connector_template(dir, { { "dep_connector_a", "P" } });
        if (c.spoil)
            c.spoil(dir);
        EXPECT_EQ(outcome_text(cp::capture(dir, c.dependency)), c.error) << c.name;
    }
    write_connector_template(m_dir, { { "dep_connector_a", "P" } },
        Json::array({ { { "id", "dep_skill_s" }, { "kind", "skill" }, { "display_name", "S" } } }));
    // Two levels of result: the outer one holds because nothing failed, and the inner one is empty
    // because there is no connector to show. Callers have to test both before reading the
    // snapshot.
    auto const skill = cp::capture(m_dir, "dep_skill_s");
    ASSERT_TRUE(skill);
    EXPECT_FALSE(*skill) << "a skill is no connector: nothing";
    // A file of nothing but spaces is no valid JSON, yet the capture accepts it: at this stage the
    // description is held to its size and not parsed.
    test_support::write_file(m_dir / "dependencies/dep_connector_a/resource.metadata.json", std::string(65'536, ' '));
    EXPECT_EQ(outcome_text(cp::capture(m_dir, "dep_connector_a")), "ok") << "exactly the cap is read";
}

TEST_F(ConnectorPreviewTest, VerifiesOncePerFiveMinutesAndOnlyAnUnchangedTemplate)
{
    auto const first = cp::snapshot(request());
    ASSERT_TRUE(first && *first) << outcome_text(first);
    EXPECT_EQ(m_verifications, 1);
    EXPECT_FALSE(fs::exists(m_verified_package)) << "the scratch folder is gone after the verification";
    EXPECT_TRUE(local_template_fixture::names_in(m_work).empty());
    // Verified at 1,000,000, the entry expires at 1,300,000. The hit at 1,299,999 moves that to
    // 1,599,999, so the next one at 1,599,998 succeeds though the first expiry has passed. It
    // renews the life to 1,899,998, the very time of the last lookup, which therefore verifies
    // again.
    m_now += 299'999;
    ASSERT_TRUE(cp::snapshot(request()));
    EXPECT_EQ(m_verifications, 1) << "a cache hit skips the verification and renews the life";
    m_now += 299'999;
    ASSERT_TRUE(cp::snapshot(request()));
    EXPECT_EQ(m_verifications, 1);
    m_now += 300'000;
    ASSERT_TRUE(cp::snapshot(request()));
    EXPECT_EQ(m_verifications, 2) << "expired: verified again";

    EXPECT_EQ(outcome_text(cp::snapshot(request("dep_connector_a", "sha256:" + std::string(64, '0')))),
        "template.preview.changed");
    EXPECT_EQ(outcome_text(cp::snapshot(request("dep_connector_a", expected_digest_of("dep_connector_a")))), "ok");

    // An unrelated entry edited while the Gateway verifies: the second capture differs and nothing is cached.
    m_cache.with_locked([](cp::Cache& cache) { cache = {}; }).value();
    // The cache was emptied just before, since a hit would skip the verifier and with it this
    // hook. The edit changes the package of dep_connector_b alone, but its new digest alters the
    // manifest, which the snapshot of dep_connector_a covers as well.
    m_during_verify = [this] {
        write_connector_template(m_dir, { { "dep_connector_a", "PACKAGE-A", R"({"schema_version":1,"description":"Alpha"})" },
                                            { "dep_connector_b", "PACKAGE-B2" } });
    };
    EXPECT_EQ(outcome_text(cp::snapshot(request())), "template.preview.changed");
    EXPECT_EQ(m_cache.with_locked([](cp::Cache& cache) { return cache.size(); }).value(), 0U);
}

TEST_F(ConnectorPreviewTest, AnEditOfTheConnectorDuringTheVerificationIsCaught)
{
    auto const own = m_dir / "dependencies" / "dep_connector_a";
    struct Case {
        char const* name;
        char const* file;
        std::string bytes;
        char const* outcome;
    };
    // The manifest still declares the package as it was, so only the files' own bytes can tell.
    std::vector<Case> const cases {
        { "package, same length", "package.kelvo-connector", "PACKAGE-Z", "template.preview.changed" },
        { "package grown", "package.kelvo-connector", "PACKAGE-AA", "template.preview.changed" },
        { "package cut", "package.kelvo-connector", "PACKAGE-", "template.preview.changed" },
        { "configuration snapshot", "config.snapshot.json", R"({"schema_version":1,"config":{} })", "template.preview.changed" },
        { "description", "resource.metadata.json", R"({"schema_version":1,"description":"Beta"})", "template.preview.changed" },
        { "package rewritten with its own bytes", "package.kelvo-connector", "PACKAGE-A", "ok" },
    };
    // The template is restored and the cache emptied before each case, so the first capture sees
    // the original files and the verifier is sure to run. The last case writes the same bytes
    // again and must pass: content decides, not the fact that the file was written.
    for (auto const& c : cases) {
        write_connector_template(m_dir, { { "dep_connector_a", "PACKAGE-A", R"({"schema_version":1,"description":"Alpha"})" },
                                            { "dep_connector_b", "PACKAGE-B" } });
        m_cache.with_locked([](cp::Cache& cache) { cache = {}; }).value();
        m_during_verify = [&] { test_support::write_file(own / c.file, c.bytes); };
        EXPECT_EQ(outcome_text(cp::snapshot(request())), c.outcome) << c.name;
        bool const kept = std::string_view(c.outcome) == "ok";
        EXPECT_EQ(m_cache.with_locked([](cp::Cache& cache) { return cache.size(); }).value(), kept ? 1U : 0U) << c.name;
    }
    // The hook refers to the loop's case, which no longer exists here, so it must not stay
    // callable.
    m_during_verify = {};
}

// The package goes into the scratch folder while it is read: the verifier gets it whole, and whatever stops the
// snapshot first leaves nothing in the work folder.
TEST_F(ConnectorPreviewTest, TheScratchCopyIsWholeAndGoneWhateverTheOutcome)
{
    std::string large(9 * 1024 * 1024 + 3, '\0'); // many read pieces, the last one short
    for (std::size_t at = 0; at < large.size(); ++at)
        large[at] = static_cast<char>((at * 2654435761u) >> 13);
    struct Case {
        char const* name;
        std::function<void()> spoil;
        std::optional<std::string> expected;
        char const* outcome;
    };
    auto const own = m_dir / "dependencies" / "dep_connector_a";
    std::vector<Case> const cases {
        { "verified", {}, std::nullopt, "ok" },
        { "another digest expected", {}, "sha256:" + std::string(64, '0'), "template.preview.changed" },
        { "configuration snapshot over its cap, read after the package",
            [&] { test_support::write_file(own / "config.snapshot.json", std::string(65'537, ' ')); }, std::nullopt,
            "template.package.file_too_large" },
        { "work folder is a file", [&] { test_support::write_file(m_work, "x"); }, std::nullopt,
            "template.package.stage_failed" },
    };
    for (auto const& c : cases) {
        // Removes a folder and a plain file alike. The cache is emptied too, or the entry kept by
        // the verified case could answer a later one without a scratch copy being made.
        fs::remove_all(m_work);
        m_cache.with_locked([](cp::Cache& cache) { cache = {}; }).value();
        write_connector_template(m_dir, { { "dep_connector_a", large } });
        if (c.spoil)
            c.spoil();
        EXPECT_EQ(outcome_text(cp::snapshot(request("dep_connector_a", c.expected))), c.outcome) << c.name;
        // The work folder itself is expected to stay, just empty. If nothing stood at that path
        // the other branch would fail, as it asks for the file that the last case put there.
        if (fs::is_directory(m_work)) {
            EXPECT_TRUE(local_template_fixture::names_in(m_work).empty()) << c.name;
        } else {
            EXPECT_TRUE(fs::is_regular_file(m_work)) << c.name << ": what stands there is left alone";
        }
    }
    // The last case left a plain file at this path, which would make the check below for its
    // absence fail.
    fs::remove_all(m_work);
    write_connector_template(m_dir, { { "dep_connector_a", "P" } },
        Json::array({ { { "id", "dep_skill_s" }, { "kind", "skill" }, { "display_name", "S" } } }));
    auto const skill = cp::snapshot(request("dep_skill_s"));
    ASSERT_TRUE(skill);
    EXPECT_FALSE(*skill);
    EXPECT_FALSE(fs::exists(m_work)) << "a dependency that is no connector begins no scratch folder";
}

// The read that checks a file against bytes kept before: it answers the kept digest only for the very same bytes,
// else the digest of what it read, wherever the first difference lies.
TEST_F(ConnectorPreviewTest, ComparedReadAnswersTheHeldDigestOnlyForTheSameBytes)
{
    std::string held(3 * 1024 * 1024 + 5, '\0'); // more than three read pieces, the last one short
    for (std::size_t at = 0; at < held.size(); ++at)
        held[at] = static_cast<char>((at * 2654435761u) >> 13);
    // Flipping the lowest bit always gives a different byte and leaves the length as it was, so
    // the comparison cannot rely on the size to notice the change.
    auto const flipped_at = [&](std::size_t at) {
        auto bytes = held;
        bytes[at] = static_cast<char>(bytes[at] ^ 1);
        return bytes;
    };
    constexpr char const* HELD_DIGEST = "sha256:as-held"; // not a real digest: an answer of it was never hashed
    struct Case {
        char const* name;
        std::string file;
        bool same;
    };
    std::vector<Case> const cases {
        { "the same bytes", held, true },
        { "first byte", flipped_at(0), false },
        { "a byte of the third piece", flipped_at(2 * 1024 * 1024 + 7), false },
        { "last byte", flipped_at(held.size() - 1), false },
        { "one byte longer", held + "x", false },
        { "one byte shorter", held.substr(0, held.size() - 1), false },
        { "empty", "", false },
    };
    auto const path = m_root / "compared.bin";
    for (auto const& c : cases) {
        test_support::write_file(path, c.file);
        // For the same bytes the record must carry the placeholder digest word for word; for
        // others it must carry the real digest of the file as read. The size is that of the file
        // on disk in either case, not that of the held bytes.
        auto const record = cp::compare_connector_file(path, cp::MAX_CONNECTOR_PACKAGE_BYTES, held, HELD_DIGEST);
        ASSERT_TRUE(record) << c.name << ": " << record.error();
        EXPECT_EQ(record->digest, c.same ? std::string(HELD_DIGEST) : broker::sha256_digest(c.file)) << c.name;
        EXPECT_EQ(record->size, c.file.size()) << c.name;
    }
    // Here the cap equals the held length and the file is one byte longer. Exceeding the cap is an
    // error, whereas the same file under the larger cap above was merely a different one.
    test_support::write_file(path, held + "x");
    EXPECT_EQ(outcome_text(cp::compare_connector_file(path, held.size(), held, HELD_DIGEST)), "template.package.file_too_large");
    fs::remove(path);
    EXPECT_EQ(outcome_text(cp::compare_connector_file(path, held.size(), held, HELD_DIGEST)),
        outcome_text(cp::read_connector_file(path, held.size())))
        << "a missing file fails as the first read does";
}

TEST_F(ConnectorPreviewTest, VerificationFailureIsPassedOnAndNothingIsCached)
{
    write_connector_template(m_dir, { { "dep_connector_a", "PACKAGE-A" } });
    auto manifest = Json::parse(test_support::file_text(m_dir / "template-dependencies.json"));
    // The package is left alone and its declared digest is changed, so the capture succeeds and
    // the verifier refuses. Its error must come through unchanged, with neither a cache entry nor
    // a scratch folder left behind.
    manifest["dependencies"][0]["package_digest"] = broker::sha256_digest("other bytes");
    test_support::write_file(m_dir / "template-dependencies.json", manifest.dump());
    EXPECT_EQ(outcome_text(cp::snapshot(request())), "template.package.digest_mismatch");
    EXPECT_EQ(m_cache.with_locked([](cp::Cache& cache) { return cache.size(); }).value(), 0U);
    EXPECT_TRUE(local_template_fixture::names_in(m_work).empty());
}

TEST_F(ConnectorPreviewTest, ConfigurationFolderIsPrivateCurrentAndRemovedWithItsSource)
{
    // Declared outside the block so that the path can still be checked once the source, which owns
    // the folder, has been destroyed.
    fs::path root;
    {
        auto source = cp::prepare_configuration(request());
        ASSERT_TRUE(source) << source.error();
        root = source->root();
        EXPECT_TRUE(broker::is_opaque_ref("connector-configuration", root.filename().string()));
        struct stat folder {};
        struct stat file {};
        ASSERT_EQ(::stat(root.c_str(), &folder), 0);
        ASSERT_EQ(::stat((root / "dependencies/dep_connector_a/package.kelvo-connector").c_str(), &file), 0);
        // Owner access alone: 0700 for the folder and 0600 for the package in it, once the file
        // type bits are masked off.
        EXPECT_EQ(folder.st_mode & 0777, 0700U);
        EXPECT_EQ(file.st_mode & 0777, 0600U);
        EXPECT_EQ(test_support::file_text(root / "dependencies/dep_connector_a/package.kelvo-connector"), "PACKAGE-A");
        EXPECT_TRUE(source->assert_current());
        // The edit is made in the template, not in the folder written out. assert_current()
        // compares the template as it is now with what was captured, so it passes before this
        // write and reports a conflict after it.
        test_support::write_file(m_dir / "dependencies/dep_connector_a/config.snapshot.json", R"({"schema_version":1,"config":{} })");
        EXPECT_EQ(outcome_text(source->assert_current()), "template.package.install_conflict");
    }
    EXPECT_FALSE(fs::exists(root));

    write_connector_template(m_dir, { { "dep_connector_a", "P" } },
        Json::array({ { { "id", "dep_skill_s" }, { "kind", "skill" }, { "display_name", "S" } } }));
    // A dependency that is no connector is an error here, while snapshot() answers it with an
    // empty result: there would be no configuration folder to return.
    EXPECT_EQ(outcome_text(cp::prepare_configuration(request("dep_skill_s"))), "template.package.manifest_invalid");
    // Capturing works without the instance descriptor, as the first capture test shows, but
    // preparing a configuration requires it and fails with an error of its own.
    fs::remove(m_dir / "template-instance.json");
    EXPECT_EQ(outcome_text(cp::prepare_configuration(request())), "template.package.maintenance_recovery_required");
}

} // namespace
