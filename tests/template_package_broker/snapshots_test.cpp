// Managed snapshots with stub verifiers and a fixed clock: the frozen tree, its reuse, the descriptor byte for
// byte, the never-expiring registration; the identifier, reference and expiry refusals.
#include "template_package_broker/publishing/snapshots.h"

#include "template_package_broker/foundation/broker_foundation.h"

#include "file_system/file_system.h"
#include "file_system/held_folder.h"

#include "support/file_text.h"
#include "support/package_corpus.h"
#include "support/temp_dir.h"

#include "install_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace snapshots_test {

namespace fs = std::filesystem;
namespace broker = template_package_broker;
using install_fixture::read_tree;
using install_fixture::write_tree;

// The handle is moved out of the result, so the caller owns the open folder. The path has to name
// a folder that already exists and can be opened.
file_system::HeldFolder held_base(fs::path const& path)
{
    auto held = file_system::HeldFolder::open_base(path);
    EXPECT_TRUE(held) << path;
    return std::move(*held);
}

// The fixed clock behind now_ms. Expiries are set relative to it: SNAPSHOT_NOW itself still
// passes, and SNAPSHOT_NOW - 1 has expired.
constexpr std::uint64_t SNAPSHOT_NOW = 1'700'000'000'000;
// These 64 digits on their own name the frozen tree's folder; the "sha256:" prefixes stay in the
// digest and are left out of the path.
std::string const SNAPSHOT_DIGITS(64, 'a');

// Declaration order matters: m_staged, m_ports and m_broker_folder are all built from m_dir, so it
// has to stay the first member.
class Snapshots : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This tree is what the frozen copy is compared with, and its two files match the
        // file_count that is registered.
        write_tree(m_staged, { { "TEMPLATE.md", "# T\n" }, { "template-dependencies.json", test_support::EMPTY_DEPENDENCIES } });
        // The digest carries its prefix twice. The result and the descriptor keep both, while the
        // folder name drops both. The expiry equals the clock, so a snapshot of this package also
        // runs on the expiry boundary.
        register_package("mpr_src", SNAPSHOT_NOW, "sha256:sha256:" + SNAPSHOT_DIGITS);
    }

    // Puts the entry straight into the broker's map under its lock, so a test can choose an expiry
    // or digest without importing a package. All references share the one staged folder, and
    // registering a reference again replaces its entry.
    void register_package(std::string const& ref, std::uint64_t expires_at, std::string const& digest)
    {
        (void)m_broker.managed_packages.with_locked([&](auto& packages) {
            packages[ref] = broker::ManagedPackage { .staged_dir = m_staged,
                .package = { .managed_package_ref = ref,
                    .format_version = 2,
                    .package_digest = digest,
                    .dependency_manifest_digest = "sha256:" + std::string(64, 'b'),
                    .file_count = 2,
                    .extracted_bytes = 10 },
                .expires_at_ms = expires_at };
            return true;
        });
    }

    // Leaving the version out passes nullopt, which gives a descriptor without a template_version
    // key.
    std::expected<broker::ManagedTemplatePackage, std::string> snapshot(std::string const& ref, std::string const& id,
        std::string const& template_id = "alpha", std::optional<std::string> const& version = std::nullopt)
    {
        return broker::copy_managed_snapshot(m_ports, m_broker, ref, id, template_id, version);
    }

    test_support::TempDir m_dir { "kelvo-snapshots" };
    fs::path m_staged = m_dir.path() / "staged" / "mpr_src";
    broker::TemplatePackageBrokerState m_broker;
    // Both verifiers accept whatever they are given, so a refusal in these tests does not come
    // from them. The home is the temporary folder, which places the broker's own folder inside it.
    broker::SnapshotPorts m_ports {
        .connector_verifier = [](fs::path const&, std::string const&) -> std::expected<void, std::string> { return {}; },
        .skill_verifier = [](fs::path const&, std::string const&, std::string const&,
                              std::vector<std::string> const&) -> std::expected<void, std::string> { return {}; },
        .now_ms = [] { return SNAPSHOT_NOW; },
        .app_home = held_base(m_dir.path()),
    };
    // The fixture does not create this folder, so its absence after a refusal shows that nothing
    // was written there.
    fs::path const m_broker_folder = m_dir.path() / "template-package-broker";
};

TEST_F(Snapshots, ASnapshotFreezesTheTreeOnceAndRegistersANeverExpiringReference)
{
    auto const first = snapshot("mpr_src", "snap-1", "alpha", "1.2");
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(broker::is_opaque_ref("mpr", first->managed_package_ref));
    EXPECT_EQ(first->package_digest, "sha256:sha256:" + SNAPSHOT_DIGITS);
    // The layout is snapshots, then the snapshot identifier, then the bare digits: a second
    // snapshot with the same identifier and digest lands on the same folder.
    auto const frozen = m_broker_folder / "snapshots" / "snap-1" / SNAPSHOT_DIGITS;
    EXPECT_EQ(read_tree(frozen), read_tree(m_staged));
    // The text is compared whole, so the order of the keys, the spacing and the absence of a
    // trailing newline are fixed too.
    EXPECT_EQ(test_support::file_text(m_broker_folder / "managed" / (first->managed_package_ref + ".json")),
        R"({"schema_version":1,"snapshot_id":"snap-1","template_id":"alpha","template_version":"1.2",)"
        R"("package_digest":"sha256:sha256:)" + SNAPSHOT_DIGITS + R"(","dependency_manifest_digest":"sha256:)"
            + std::string(64, 'b') + R"("})");

    // The second snapshot of the same package reuses the frozen tree as it is.
    test_support::write_file(m_staged / "TEMPLATE.md", "# changed\n");
    auto const second = snapshot("mpr_src", "snap-1");
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(second->managed_package_ref, first->managed_package_ref);
    EXPECT_EQ(test_support::file_text(frozen / "TEMPLATE.md"), "# T\n");
    // No version was given this time: the key is missing, not null.
    EXPECT_EQ(test_support::file_text(m_broker_folder / "managed" / (second->managed_package_ref + ".json")),
        R"({"schema_version":1,"snapshot_id":"snap-1","template_id":"alpha","package_digest":"sha256:sha256:)"
            + SNAPSHOT_DIGITS + R"(","dependency_manifest_digest":"sha256:)" + std::string(64, 'b') + R"("})");

    // The snapshot outlives the source's expiry sweep.
    broker::cleanup_expired_managed(m_broker, std::numeric_limits<std::uint64_t>::max() - 1);
    // The lambda returns the map by value, so the checks below work on a copy taken under the
    // lock.
    auto const entries = m_broker.managed_packages.with_locked([](auto& packages) { return packages; });
    ASSERT_TRUE(entries);
    EXPECT_FALSE(entries->contains("mpr_src"));
    ASSERT_TRUE(entries->contains(first->managed_package_ref));
    EXPECT_EQ(entries->at(first->managed_package_ref).expires_at_ms, std::numeric_limits<std::uint64_t>::max());
    // The registration points at the frozen tree and not at the source's staged folder, so
    // dropping mpr_src does not take the snapshot's files with it.
    EXPECT_EQ(entries->at(first->managed_package_ref).staged_dir, frozen);
    EXPECT_TRUE(fs::exists(frozen / "TEMPLATE.md"));
    std::vector<std::string> names;
    // A staging folder left beside the frozen tree by either snapshot would show up here as a
    // second name.
    for (auto const& entry : fs::directory_iterator(frozen.parent_path()))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string> { SNAPSHOT_DIGITS }) << "no staging folder left";
}

TEST_F(Snapshots, RefusalsComeBeforeAnyCopy)
{
    // One millisecond before the clock, the nearest expiry that is refused.
    register_package("mpr_old", SNAPSHOT_NOW - 1, "sha256:" + SNAPSHOT_DIGITS);
    struct Case {
        std::string ref;
        std::string id;
        std::string template_id;
        std::string expected;
    };
    // The path_invalid rows use the live mpr_src, so the refusal must come from an identifier: 129
    // characters, none, a dot, a slash, or a template identifier that climbs out of its folder.
    // The last two rows have valid identifiers and fail on the reference.
    std::vector<Case> const cases {
        { "mpr_src", std::string(129, 'a'), "alpha", "template.package.path_invalid" },
        { "mpr_src", "", "alpha", "template.package.path_invalid" },
        { "mpr_src", "a.b", "alpha", "template.package.path_invalid" },
        { "mpr_src", "a/b", "alpha", "template.package.path_invalid" },
        { "mpr_src", "snap", "../alpha", "template.package.path_invalid" },
        { "mpr_none", "snap", "alpha", "template.package.ref_invalid" },
        { "mpr_old", "snap", "alpha", "template.package.ref_expired" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id + " " + c.ref);
        auto const made = snapshot(c.ref, c.id, c.template_id);
        // Success is turned into "ok", so a case accepted by mistake fails the comparison and
        // error() is not read from a result that has none.
        EXPECT_EQ(made ? std::string("ok") : made.error(), c.expected);
    }
    // This has to come after all the refusals and before the passing snapshot below, which writes
    // into that folder.
    EXPECT_FALSE(fs::exists(m_broker_folder));
    // 128 allowed characters, and an expiry equal to now, still pass.
    auto const longest = snapshot("mpr_src", std::string(127, 'Z') + "-");
    EXPECT_TRUE(longest) << longest.error();
}

// A folder the snapshot writes in, swapped for a link to a decoy in the test's folder before the start or between
// a check and its use (at a write step): nothing of the decoy is removed, changed or added.
TEST_F(Snapshots, ASwappedFolderNeverRedirectsTheCopyOrTheDescriptor)
{
    auto const decoy = m_dir.path() / "decoy";
    write_tree(decoy, { { "keep.txt", "decoy\n" }, { "inner/keep.txt", "decoy\n" } });
    auto const decoy_tree = read_tree(decoy);
    // The real folder is renamed and not deleted, so a handle opened on it earlier still reaches
    // it, while its path now leads to the decoy. The folder must exist at that moment, or the
    // rename throws.
    auto const swap_for_decoy = [&](fs::path const& folder) {
        fs::rename(folder, m_dir.path() / ("aside-" + folder.filename().string()));
        fs::create_directory_symlink(decoy, folder);
    };
    struct Case {
        char const* name;
        std::string snapshot_id;
        bool linked_before_the_start;
        // the folder swapped at the first write step that `swaps_at` accepts
        fs::path swapped;
        // Left empty for the case that is linked before the start, which then runs without a hook.
        std::function<bool(file_system::WriteStep, fs::path const&)> swaps_at;
    };
    auto const creates = [](file_system::WriteStep step, fs::path const&) { return step == file_system::WriteStep::Create; };
    // Creates with another parent folder are passed over, so the swap waits for a file about to be
    // made in "managed".
    auto const creates_in_managed = [](file_system::WriteStep step, fs::path const& path) {
        return step == file_system::WriteStep::Create && path.parent_path().filename() == "managed";
    };
    std::vector<Case> const cases {
        { "the broker folder a link before the start", "snap-a", true, m_broker_folder, {} },
        { "the snapshot's folder swapped while the tree is copied", "snap-b", false,
            m_broker_folder / "snapshots" / "snap-b", creates },
        { "the descriptor's folder swapped before it is written", "snap-c", false, m_broker_folder / "managed",
            creates_in_managed },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.linked_before_the_start) {
            // Nothing has made the folder yet in this case, and the swap needs a real one to set
            // aside.
            fs::create_directories(c.swapped);
            swap_for_decoy(c.swapped);
        }
        bool swapped = false;
        if (c.swaps_at) {
            file_system::set_write_step_hook([&](file_system::WriteStep step, fs::path const& path) {
                // The flag limits the swap to one. At a second matching step the path is already
                // the link, and the rename would act on that instead of the real folder.
                if (!swapped && c.swaps_at(step, path)) {
                    swapped = true;
                    swap_for_decoy(c.swapped);
                }
                return true;
            });
        }
        auto const made = snapshot("mpr_src", c.snapshot_id);
        // The hook refers to locals of this loop turn, so it has to be cleared before they go out
        // of scope.
        file_system::set_write_step_hook({});
        // For a swap in mid-run the outcome is left open, but the hook must have fired: without a
        // swap the decoy check below would prove nothing.
        if (c.linked_before_the_start)
            EXPECT_EQ(made ? std::string("ok") : made.error(), "template.package.stage_failed");
        else
            EXPECT_TRUE(swapped);
        EXPECT_EQ(read_tree(decoy), decoy_tree);
        // The next case starts from real folders again.
        fs::remove(c.swapped);
        // The remove above takes away the link and not the decoy behind it, which frees the name
        // for the real folder.
        fs::rename(m_dir.path() / ("aside-" + c.swapped.filename().string()), c.swapped);
    }
}

} // namespace snapshots_test
