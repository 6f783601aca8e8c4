// Verification and extraction of v2 packages made at test time, honest and hostile: every lie gets its code, a
// failure after extraction began leaves no staging folder, and nothing is ever written outside it.
#include "template_package_broker/package/package_verification.h"

#include "support/package_corpus.h"
#include "support/temp_dir.h"
#include "file_system/file_system.h"
#include "template_package_broker/foundation/execution_cancel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace package_verification_test {

namespace broker = template_package_broker;
using test_support::ZipBytes;
using Files = std::map<std::string, std::string>;

constexpr auto INVALID_ZIP = "template.package.invalid_zip";
// Octal: 0120000 is the Unix file type of a symbolic link, and 777 are its permission bits.
constexpr std::uint32_t SYMLINK_MODE = 0120777;

struct Verification {
    std::expected<broker::VerifiedPackage, std::string> outcome;
    std::set<std::string> left_in_folder; // everything in the test folder afterwards, staging tree included
};

// Runs one verification in a folder of its own and lists what is left there while that folder is
// still in scope. The two callbacks return connector and skill as given. A default
// std::expected<void, ...> is a success, so callers that pass {} for both get past those checks
// and can still set options.
Verification verify_bytes(ZipBytes const& archive, broker::package::limits::PackageLimits const& limits = {},
    std::expected<void, std::string> connector = {}, std::expected<void, std::string> skill = {},
    broker::ExtractionOptions const& options = {})
{
    test_support::TempDir dir("kelvo-verify");
    test_support::write_bytes(dir / "package.zip", archive);
    Verification result { broker::verify_and_extract(dir / "package.zip", dir / "staging", limits,
                              [&](auto const&, auto const&) { return connector; },
                              [&](auto const&, auto const&, auto const&, auto const&) { return skill; }, options),
        {} };
    for (auto const& entry : std::filesystem::recursive_directory_iterator(dir.path()))
        result.left_in_folder.insert(std::filesystem::relative(entry.path(), dir.path()).string());
    return result;
}

ZipBytes package_of(Files const& files) { return test_support::build_zip(test_support::package_entries(files)); }

// merge moves over only names that files does not have yet, so an extra TEMPLATE.md would be
// dropped and the demo's own kept. extra is taken by value because merge takes elements out of the
// map it reads.
Files demo_with(Files extra)
{
    auto files = test_support::demo_files();
    files.merge(extra);
    return files;
}

// The package's entries with one more entry appended (not listed in the manifest).
ZipBytes package_plus(Files const& files, test_support::ZipEntrySpec extra)
{
    // The manifest is made before the extra entry joins, so that entry is unlisted as well. A bad
    // name or a link mode is still expected to be reported as such, not as a manifest error.
    auto entries = test_support::package_entries(files);
    entries.push_back(std::move(extra));
    return test_support::build_zip(entries);
}

ZipBytes with_mode(Files const& files, std::string const& name, std::uint32_t mode)
{
    auto entries = test_support::package_entries(files);
    for (auto& entry : entries) {
        if (entry.name == name)
            entry.options.unix_mode = mode;
    }
    return test_support::build_zip(entries);
}

TEST(PackageVerification, VerifiesAndStagesExactlyTheListedFiles)
{
    auto const files = test_support::demo_files();
    auto const manifest = test_support::manifest_for(files, 1'700'000'000'000, "3.1.0");
    // The fixed time and version above make the manifest the same on every run, which the digests
    // below depend on. Checking its length first shows a changed manifest more plainly than a
    // digest that no longer matches.
    ASSERT_EQ(manifest.size(), 610u);
    // The entries are put together by hand so that the archive carries this manifest and not one
    // made by package_entries.
    std::vector<test_support::ZipEntrySpec> entries { { "manifest.json", manifest } };
    for (auto const& [path, bytes] : files)
        entries.push_back({ path, bytes });
    auto const verified = verify_bytes(test_support::build_zip(entries));
    ASSERT_TRUE(verified.outcome) << verified.outcome.error();
    EXPECT_EQ(verified.outcome->package_digest,
        "sha256:b817e082f6a23e3390ae04cc23dd2e9321b54bc7bf4490e7d21629244728f401");
    EXPECT_EQ(verified.outcome->dependency_manifest_digest,
        "sha256:cf25d925246e3bdfddff3a9476be2fbd6ccefceacd638a364b4fde5cf1f08e2d");
    // The manifest is staged but not counted: three files are written and two are listed.
    EXPECT_EQ(verified.outcome->file_count, 2u);
    EXPECT_EQ(verified.outcome->extracted_bytes, 705u);
    EXPECT_EQ(verified.left_in_folder, (std::set<std::string> { "package.zip", "staging", "staging/manifest.json",
                                           "staging/TEMPLATE.md", "staging/template-dependencies.json" }));
}

// One package with its expected outcome. The archive is a function, so it is built when the row
// runs, and each test that walks the rows gets new bytes.
struct HostileRow {
    char const* name;
    std::function<ZipBytes()> archive;
    std::string expected; // an error text; empty when the package must verify
    broker::package::limits::PackageLimits limits = {};
};

ZipBytes patched(std::function<void(ZipBytes&)> const& patch, Files const& files = test_support::demo_files())
{
    auto archive = package_of(files);
    patch(archive);
    return archive;
}

// Goes through the broker's own formatter, so the rows pin the code, path, numbers and flags but
// not the wording around them.
std::string capacity(char const* code, char const* path, std::uint64_t actual, std::uint64_t limit, bool lower,
    bool declared)
{
    return broker::package::limits::capacity_error(code, path, actual, limit, lower, declared);
}

// Rows shared by the default run and the run on workers. The patch_entry calls write a lie into
// the local and the central header alike, because a difference between the two is a failure in its
// own right, as the two rows that touch only the local header show. With both changed, the row
// gets as far as the check it is named after.
std::vector<HostileRow> hostile_rows()
{
    using namespace test_support;
    // Entry 1 is TEMPLATE.md (after manifest.json), deflated.
    auto const template_md = demo_template_md();
    // The rows capture these locals by value, because their functions run after hostile_rows has
    // returned.
    auto const fifo_files = demo_with({ { "attachments/fifo", "x" } });
    // The name sorts between TEMPLATE.md and template-dependencies.json, which makes this entry 2,
    // the index that its row patches.
    auto const listed_zeros = demo_with({ { "attachments/zeros.bin", std::string(16, '\0') } });
    return {
        { "an honest package", [] { return package_of(demo_files()); }, "" },
        { "entries whose data overlap",
            [] { return patched([](ZipBytes& a) { patch_entry_u32(a, 1, LOCAL_COMPRESSED, CENTRAL_COMPRESSED, 200); }); },
            INVALID_ZIP },
        { "a local header naming another entry",
            [] { return patched([](ZipBytes& a) { a[entry_offsets(a)[1].local + LOCAL_NAME] = 'X'; }); }, INVALID_ZIP },
        { "a local header with another method",
            [] { return patched([](ZipBytes& a) { patch_u16(a, entry_offsets(a)[1].local + LOCAL_METHOD, 0); }); },
            INVALID_ZIP },
        { "an encrypted entry",
            [] { return patched([](ZipBytes& a) { patch_entry_u16(a, 1, LOCAL_FLAGS, CENTRAL_FLAGS, 1); }); }, INVALID_ZIP },
        { "an unsupported method",
            [] { return patched([](ZipBytes& a) { patch_entry_u16(a, 1, LOCAL_METHOD, CENTRAL_METHOD, 12); }); },
            INVALID_ZIP },
        { "a CRC-32 lie", [] { return patched([](ZipBytes& a) { patch_entry_u32(a, 1, LOCAL_CRC, CENTRAL_CRC, 7); }); },
            INVALID_ZIP },
        { "a declared size one byte short",
            [=] {
                return patched([=](ZipBytes& a) {
                    // Both headers agree on the wrong size, so the lie shows only against what the
                    // data inflates to.
                    patch_entry_u32(a, 1, LOCAL_UNCOMPRESSED, CENTRAL_UNCOMPRESSED, std::uint32_t(template_md.size() - 1));
                });
            },
            INVALID_ZIP },
        { "a declared size one byte long",
            [=] {
                return patched([=](ZipBytes& a) {
                    patch_entry_u32(a, 1, LOCAL_UNCOMPRESSED, CENTRAL_UNCOMPRESSED, std::uint32_t(template_md.size() + 1));
                });
            },
            INVALID_ZIP },
        { "deflate data ending before its compressed size",
            [] {
                return patched([](ZipBytes& a) {
                    auto const at = entry_offsets(a)[1].central + CENTRAL_COMPRESSED;
                    // Reads the low two of the field's four bytes, little-endian, which is enough
                    // for an entry under 65,536 bytes.
                    auto const size = std::uint32_t(a[at] | (a[at + 1] << 8));
                    // The deflate stream is cut one byte before its end, and both headers agree on
                    // the cut.
                    patch_entry_u32(a, 1, LOCAL_COMPRESSED, CENTRAL_COMPRESSED, size - 1);
                });
            },
            INVALID_ZIP },
        { "a data descriptor that disagrees",
            [] { return patched([](ZipBytes& a) { add_data_descriptor(a, 2, 1, 2, 3); }); }, INVALID_ZIP },
        { "a truncated archive", [] { auto a = package_of(demo_files()); a.resize(a.size() / 2); return a; },
            INVALID_ZIP },
        { "bytes in front of the archive",
            [] {
                auto a = package_of(demo_files());
                // The offsets stored in the archive are not adjusted, so each is now 100 too
                // small, and the package must verify all the same.
                a.insert(a.begin(), 100, 'x');
                return a;
            },
            "" },
        { "157286401 declared zeros",
            [=] {
                auto a = package_of(listed_zeros);
                // 157,286,401 is 150 MiB plus one byte, one over the default limit for a single
                // file. Only 16 bytes are really there, so the refusal rests on the declared size,
                // as the last flag of the expected error says.
                patch_entry_u32(a, 2, LOCAL_UNCOMPRESSED, CENTRAL_UNCOMPRESSED, 157'286'401);
                return a;
            },
            capacity("template.package.file_too_large", "attachments/zeros.bin", 157'286'401, 157'286'400, false, true) },
        { "a parent step", [] { return package_plus(demo_files(), { "../evil.txt", "x" }); },
            "template.package.path_invalid" },
        { "an absolute name", [] { return package_plus(demo_files(), { "/tmp/evil.txt", "x" }); },
            "template.package.path_invalid" },
        { "a backslash", [] { return package_plus(demo_files(), { "attachments\\evil.txt", "x" }); },
            "template.package.path_invalid" },
        { "a drive letter", [] { return package_plus(demo_files(), { "C:/evil.txt", "x" }); },
            "template.package.path_invalid" },
        { "a symbolic link",
            [] { return package_plus(demo_files(), { "attachments/link", "/etc/passwd", { .unix_mode = SYMLINK_MODE } }); },
            "template.package.symlink_forbidden" },
        { "a mode that is neither file nor link",
            [] { return package_plus(demo_files(), { "attachments/odd", "x", { .unix_mode = 0170644 } }); },
            "template.package.non_regular_file" },
        { "a FIFO mode extracts as a file", [=] { return with_mode(fifo_files, "attachments/fifo", 010644); }, "" },
        { "names equal after case folding",
            [] { return package_plus(demo_with({ { "Docs/a.md", "a" } }), { "docs/A.md", "b" }); },
            "template.package.duplicate_path" },
        { "names equal after NFC",
            [] { return package_plus(demo_with({ { "caf\xC3\xA9.md", "a" } }), { "cafe\xCC\x81.md", "b" }); },
            "template.package.duplicate_path" },
        { "an extra file", [] { return package_plus(demo_files(), { "attachments/extra.txt", "x" }); },
            "template.package.manifest_invalid" },
        { "a listed file missing",
            [] {
                auto entries = package_entries(demo_with({ { "attachments/a.txt", "a" } }));
                // The manifest was made with this entry, so it now lists a file that the archive
                // lacks.
                entries.pop_back();
                return build_zip(entries);
            },
            "template.package.manifest_invalid" },
        { "no TEMPLATE.md", [] { return package_of({ { "template-dependencies.json", EMPTY_DEPENDENCIES } }); },
            "template.package.manifest_invalid" },
        { "content unlike its record",
            [] {
                auto entries = package_entries(demo_files());
                // Changed after the manifest was made but before the zip is built. The CRC
                // therefore fits the new bytes, and the mismatch is with the manifest's digest,
                // not inside the zip.
                entries[1].bytes += "!";
                return build_zip(entries);
            },
            "template.package.digest_mismatch" },
        { "a broken dependency manifest",
            [] { return package_of({ { "TEMPLATE.md", "# T\n" }, { "template-dependencies.json", "{" } }); },
            "template.package.manifest_invalid" },
        { "an archive one byte over the limit", [] { return package_of(demo_files()); },
            "template.package.compressed_size_exceeded", { .max_archive_bytes = 100 } },
        { "more files than allowed", [] { return package_of(demo_files()); }, "template.package.file_count_exceeded",
            { .max_files = 2 } },
        { "a declared total over the limit", [] { return package_of(demo_files()); },
            capacity("template.package.total_size_exceeded", "TEMPLATE.md", 572 + 57, 600, true, true),
            { .max_extracted_bytes = 600 } },
        { "no manifest.json", [] { return build_zip({ { "TEMPLATE.md", "# T\n" } }); }, "template.package.legacy_v1" },
    };
}

TEST(PackageVerification, GivesEachLieItsCodeAndLeavesNothingBehind)
{
    for (auto const& row : hostile_rows()) {
        SCOPED_TRACE(row.name);
        auto const verified = verify_bytes(row.archive(), row.limits);
        if (row.expected.empty()) {
            EXPECT_TRUE(verified.outcome) << verified.outcome.error();
            continue;
        }
        ASSERT_FALSE(verified.outcome);
        EXPECT_EQ(verified.outcome.error(), row.expected);
        // The staging folder itself has to be gone, not only emptied, since the listing includes
        // folders.
        EXPECT_EQ(verified.left_in_folder, std::set<std::string> { "package.zip" });
    }
}

TEST(PackageVerification, AgreeingDataDescriptorPassesAndACancelledScopeStops)
{
    auto archive = package_of(test_support::demo_files());
    auto const offsets = test_support::entry_offsets(archive);
    // Reads four bytes as a little-endian number: 39 30 00 00 in hex gives 0x3039, which is 12345.
    auto const field = [&](std::size_t at) {
        return std::uint32_t(archive[at]) | std::uint32_t(archive[at + 1]) << 8 | std::uint32_t(archive[at + 2]) << 16
            | std::uint32_t(archive[at + 3]) << 24;
    };
    auto const central = offsets[2].central;
    // The descriptor repeats the central header's own values and so agrees with it, where the
    // hostile row passes 1, 2 and 3. The fields are read as arguments, before the call changes the
    // archive and the position in central stops being reliable.
    test_support::add_data_descriptor(archive, 2, field(central + test_support::CENTRAL_CRC),
        field(central + test_support::CENTRAL_COMPRESSED), field(central + test_support::CENTRAL_UNCOMPRESSED));
    auto const verified = verify_bytes(archive);
    EXPECT_TRUE(verified.outcome) << verified.outcome.error();

    broker::foundation::execution_cancel::Cancellation token;
    token.cancel();
    // Has to stay alive through the verification below, and the token has to outlive it, hence a
    // named variable declared after the token. It also comes after the first verification, which
    // must not be cancelled.
    broker::foundation::execution_cancel::detail::InstalledToken installed(token);
    auto const cancelled = verify_bytes(package_of(test_support::demo_files()));
    ASSERT_FALSE(cancelled.outcome);
    EXPECT_EQ(cancelled.outcome.error(), "template.package.cancelled");
    EXPECT_EQ(cancelled.left_in_folder, std::set<std::string> { "package.zip" });
}

TEST(PackageVerification, FlushesTheTreeOnceAfterItsLastFileAndAFailedFlushLeavesNothing)
{
    for (bool const fail_sync : { false, true }) {
        SCOPED_TRACE(fail_sync ? "the flush fails" : "the flush succeeds");
        std::vector<file_system::WriteStep> steps;
        // The hook is called at each write step, and its return value decides whether the step
        // succeeds. Returning false at Sync makes the flush fail without needing a disk that does.
        file_system::set_write_step_hook([&](file_system::WriteStep step, std::filesystem::path const&) {
            using enum file_system::WriteStep;
            if (step == Create || step == Sync || step == Rename)
                steps.push_back(step);
            return !(fail_sync && step == Sync);
        });
        auto const verified = verify_bytes(package_of(test_support::demo_files()));
        // The hook refers to steps and fail_sync, so it is removed before they go out of scope at
        // the end of the pass.
        file_system::set_write_step_hook({});
        // Three files created, then one flush for all of them; nothing is ever renamed.
        using enum file_system::WriteStep;
        // The list is the same in both passes, so a failed flush is neither tried again nor
        // followed by another file.
        EXPECT_EQ(steps, (std::vector { Create, Create, Create, Sync }));
        if (!fail_sync) {
            EXPECT_TRUE(verified.outcome) << verified.outcome.error();
            continue;
        }
        ASSERT_FALSE(verified.outcome);
        EXPECT_EQ(verified.outcome.error(), "template.package.stage_failed");
        EXPECT_EQ(verified.left_in_folder, std::set<std::string> { "package.zip" });
    }
}

// Every file on its own worker, however small the package: the outcome must be the one-after-another one.
broker::ExtractionOptions const ON_WORKERS { .flush = broker::ExtractedTreeFlush::Whole, .workers = 4, .parallel_from_bytes = 0 };

TEST(PackageVerification, WritingOnWorkersGivesTheSameTreeAndTheFirstFailureInEntryOrder)
{
    for (auto const& row : hostile_rows()) {
        SCOPED_TRACE(row.name);
        auto const archive = row.archive();
        auto const alone = verify_bytes(archive, row.limits);
        auto const shared = verify_bytes(archive, row.limits, {}, {}, ON_WORKERS);
        // Ends the test here if only one run succeeded, since the lines below read the same side
        // of both outcomes.
        ASSERT_EQ(shared.outcome.has_value(), alone.outcome.has_value());
        if (alone.outcome) {
            EXPECT_EQ(broker::verified_package_json(*shared.outcome), broker::verified_package_json(*alone.outcome));
        } else {
            EXPECT_EQ(shared.outcome.error(), alone.outcome.error());
        }
        EXPECT_EQ(shared.left_in_folder, alone.left_in_folder);
    }

    // Many files, a lie in an early large one and another in a late small one: the early one is reported, though
    // its worker meets it long after the late one could have been checked.
    Files files;
    // Starting at 100 keeps the numbers at three digits, so the map's text order is also the
    // number order. File i holds 20,000 + i bytes, from 20,000 for f100.txt to 20,039 for
    // f139.txt, so no two sizes are equal.
    for (int i = 0; i < 40; ++i)
        files.emplace("attachments/f" + std::to_string(100 + i) + ".txt", std::string(std::size_t(20'000 + i), char('a' + i % 26)));
    auto const honest = package_of(demo_with(files));
    auto const alone = verify_bytes(honest);
    auto const shared = verify_bytes(honest, {}, {}, {}, ON_WORKERS);
    ASSERT_TRUE(shared.outcome) << shared.outcome.error();
    EXPECT_EQ(broker::verified_package_json(*shared.outcome), broker::verified_package_json(*alone.outcome));
    EXPECT_EQ(shared.left_in_folder, alone.left_in_folder);
    auto entries = test_support::package_entries(demo_with(files));
    // Entry 0 is the manifest and entry 1 is TEMPLATE.md, so this is attachments/f101.txt.
    entries[3].bytes += "!";
    // On its own this name would give path_invalid; as the last entry it must lose to the digest
    // error of entry 3.
    entries.push_back({ "../late.txt", "x" });
    auto const lying = verify_bytes(test_support::build_zip(entries), {}, {}, {}, ON_WORKERS);
    ASSERT_FALSE(lying.outcome);
    EXPECT_EQ(lying.outcome.error(), "template.package.digest_mismatch");
    EXPECT_EQ(lying.left_in_folder, std::set<std::string> { "package.zip" });
}

// 30 folders of 20 small files each ("d00/f0000.txt" on, every file name its own), and a folder of three files of
// 600 KB, after TEMPLATE.md: the n-th small file is entry n + 1.
Files many_folders_of_small_files()
{
    Files files;
    for (int n = 0; n < 600; ++n) {
        char name[32];
        // n counts on across folders: n = 300 gives d15/f0300.txt, holding 100 times the letter o
        // and then "300", 103 bytes in all. The leading zeros make the map's order follow n, which
        // the entry numbers in the tests below rely on.
        std::snprintf(name, sizeof name, "d%02d/f%04d.txt", n / 20, n);
        files.emplace(name, std::string(std::size_t(100 + n % 50), char('a' + n % 26)) + std::to_string(n));
    }
    // "large" sorts after the d folders, so these entries do not shift the numbers of the small
    // files.
    for (int n = 0; n < 3; ++n)
        files.emplace("large/l" + std::to_string(n) + ".bin", std::string(600'000, char('x' + n)));
    return demo_with(files);
}

// A name without a slash comes back whole: rfind gives npos, and adding 1 wraps it to 0.
std::string leaf_of(std::string const& name) { return name.substr(name.rfind('/') + 1); }

// What the verification created, by file name, and on which threads.
struct Creations {
    std::vector<std::string> names;
    std::set<std::thread::id> threads;
};

// Verifies with the tree treated as scratch and records each file creation through the write hook.
// on_create can act at that moment, and a false from it would fail the creation; without one,
// creations go ahead. parallel_from_bytes keeps its default here, unlike in ON_WORKERS.
Verification verify_recording(ZipBytes const& archive, unsigned workers, Creations& creations,
    std::function<bool(std::string const&)> const& on_create = {})
{
    file_system::set_write_step_hook([&](file_system::WriteStep step, std::filesystem::path const& path) {
        if (step != file_system::WriteStep::Create)
            return true;
        creations.names.push_back(path.string());
        creations.threads.insert(std::this_thread::get_id());
        return !on_create || on_create(path.string());
    });
    auto verified = verify_bytes(archive, {}, {}, {}, { .flush = broker::ExtractedTreeFlush::Scratch, .workers = workers });
    // The hook holds references to this function's parameters, so it must not stay installed after
    // the call.
    file_system::set_write_step_hook({});
    return verified;
}

TEST(PackageVerification, ManyFoldersOfSmallFilesGiveTheSameTreeOnOneWorkerAndOnFour)
{
    auto const archive = package_of(many_folders_of_small_files());
    Creations alone_created;
    Creations shared_created;
    auto const alone = verify_recording(archive, 1, alone_created);
    auto const shared = verify_recording(archive, 4, shared_created);
    ASSERT_TRUE(alone.outcome) << alone.outcome.error();
    ASSERT_TRUE(shared.outcome) << shared.outcome.error();
    EXPECT_EQ(broker::verified_package_json(*shared.outcome), broker::verified_package_json(*alone.outcome));
    EXPECT_EQ(shared.left_in_folder, alone.left_in_folder);
    // package.zip and the staging folder, then 606 files (600 small, 3 large, 2 demo files and the
    // manifest) and 31 folders (d00 to d29 and large).
    EXPECT_EQ(shared.left_in_folder.size(), 1 + 1 + 606 + 31);
    // Many files, though few bytes in all, are created on the workers, not on the thread that checks the entries.
    EXPECT_EQ(std::set(shared_created.names.begin(), shared_created.names.end()),
        std::set(alone_created.names.begin(), alone_created.names.end()));
    // One worker means the calling thread itself creates the files.
    EXPECT_EQ(alone_created.threads, std::set { std::this_thread::get_id() });
    EXPECT_FALSE(shared_created.threads.contains(std::this_thread::get_id()));
}

struct DeepFailureRow {
    char const* name;
    std::function<std::vector<test_support::ZipEntrySpec>()> entries;
    std::size_t failing; // the entry index whose failure is the outcome
    std::string expected;
    std::function<void(ZipBytes&)> patch = {};
    bool cancel_at_failing = false; // the scope is cancelled as that entry's file is created
};

TEST(PackageVerification, AFailureDeepInTheArchiveIsTheOneOfOneWorkerAndNothingAfterItStartsThere)
{
    using namespace test_support;
    auto const files = many_folders_of_small_files();
    auto const entries = [&] { return package_entries(files); };
    std::vector<DeepFailureRow> const rows {
        { "a CRC lie in the 300th file", entries, 301, INVALID_ZIP,
            [](ZipBytes& a) { patch_entry_u32(a, 301, LOCAL_CRC, CENTRAL_CRC, 7); } },
        { "content unlike its record in the 300th file",
            [&] {
                auto lying = entries();
                // Entry 301 is the 300th small file, d14/f0299.txt: n starts at 0, and the
                // manifest and TEMPLATE.md come first.
                lying[301].bytes += "!";
                return lying;
            },
            301, "template.package.digest_mismatch" },
        { "a file where an earlier entry made a folder",
            [&] {
                auto colliding = entries();
                // Folder d05 holds n = 100 to 119, which are entries 102 to 121, so it already
                // stands when entry 301 tries to place a file of that name.
                colliding.insert(colliding.begin() + 301, { "d05", "x" });
                return colliding;
            },
            301, "template.package.stage_failed" },
        { "a folder where an earlier entry placed a file",
            [&] {
                auto listed = files;
                // A name sorts before longer names that begin with it, so d20 takes entry 402 and
                // pushes d20/f0400.txt to 403. That file cannot be placed, because d20 is a file
                // by then.
                listed.emplace("d20", "x"); // entry 402, just before d20's own files
                return package_entries(listed);
            },
            403, "template.package.stage_failed" },
        { "a file where a later entry needs a folder, a CRC lie between them",
            [&] {
                auto listed = files;
                listed.emplace("d20", "x");
                auto moved = package_entries(listed);
                // Entry 402 moves to 301, and entries 301 to 401 shift up by one. The clash
                // between the file d20 and its folder still comes at entry 403, so the CRC lie at
                // 350 is the earlier failure and must be the outcome on four workers too.
                std::rotate(moved.begin() + 301, moved.begin() + 402, moved.begin() + 403); // "d20" to entry 301
                return moved;
            },
            350, INVALID_ZIP, [](ZipBytes& a) { patch_entry_u32(a, 350, LOCAL_CRC, CENTRAL_CRC, 7); } },
        { "a scope cancelled at the 300th file", entries, 301, "template.package.cancelled", {}, true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const specs = row.entries();
        auto archive = build_zip(specs);
        if (row.patch)
            row.patch(archive);
        std::map<std::string, std::size_t> index_of; // by file name, which is every entry's own here
        for (std::size_t i = 0; i < specs.size(); ++i)
            index_of.emplace(leaf_of(specs[i].name), i);
        for (unsigned const workers : { 1U, 4U }) {
            SCOPED_TRACE(std::to_string(workers) + " workers");
            // Each run gets a new token, since one cancelled in an earlier run would stop the next
            // from the start.
            broker::foundation::execution_cancel::Cancellation token;
            broker::foundation::execution_cancel::detail::InstalledToken const installed(token);
            auto const failing_name = leaf_of(specs[row.failing].name);
            Creations created;
            auto const verified = verify_recording(archive, workers, created, [&](std::string const& name) {
                // Cancels as the file is created but lets the creation go ahead, so the failure
                // comes from the scope and not from the write. The comparison relies on the hook
                // reporting bare file names.
                if (row.cancel_at_failing && name == failing_name)
                    token.cancel();
                return true;
            });
            ASSERT_FALSE(verified.outcome);
            EXPECT_EQ(verified.outcome.error(), row.expected);
            EXPECT_EQ(verified.left_in_folder, std::set<std::string> { "package.zip" });
            if (workers > 1)
                continue; // the workers may have begun later entries before the failure was met
            std::size_t last_created = 0;
            for (auto const& name : created.names) {
                if (auto const found = index_of.find(name); found != index_of.end())
                    last_created = std::max(last_created, found->second);
            }
            // At most, not equal: an entry can fail before its file is created, as when its
            // folder's name is taken by a file, and last_created then stays below failing.
            EXPECT_LE(last_created, row.failing);
        }
    }
}

TEST(PackageVerification, ATreeLeftToItsCallerOrAsScratchIsNotFlushed)
{
    // The default options flushed once in the test further up. With either of these modes the
    // count must stay 0 on one worker and on four, while the package still verifies.
    for (auto const flush : { broker::ExtractedTreeFlush::Started, broker::ExtractedTreeFlush::Scratch }) {
        for (unsigned const workers : { 1U, 4U }) {
            SCOPED_TRACE(std::to_string(workers) + " workers");
            int syncs = 0;
            file_system::set_write_step_hook([&](file_system::WriteStep step, std::filesystem::path const&) {
                syncs += step == file_system::WriteStep::Sync ? 1 : 0;
                return true;
            });
            auto const verified = verify_bytes(package_of(test_support::demo_files()), {}, {}, {},
                { .flush = flush, .workers = workers, .parallel_from_bytes = 0 });
            file_system::set_write_step_hook({});
            EXPECT_TRUE(verified.outcome) << verified.outcome.error();
            EXPECT_EQ(syncs, 0);
        }
    }
}

} // namespace package_verification_test
