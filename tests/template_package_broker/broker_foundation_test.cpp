/*
 * Pins down the edges of the broker's low-level helpers: the form of generated references, the
 * conversion of times, and what may be read from the environment and from a template's folder.
 * Most checks are tables in which a row prepares one input and states the value or the refusal it
 * expects, with a trace naming the row. Refusals carry a fixed error code, so the tests compare
 * the code and not just the failure. The file checks use real files, links and a FIFO in temporary
 * folders, so the operating system's own behaviour is part of what they test.
 */
#include "template_package_broker/foundation/broker_foundation.h"

#include "gateway/mcp_editable_config/identity_paths.h"
#include "logging/app_home.h"
#include "support/environment_override.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <optional>
#include <stdlib.h>
#include <sys/stat.h>

namespace {

namespace broker = template_package_broker;
using namespace std::chrono_literals;

TEST(OpaqueRef, IsThePrefixAnUnderscoreAnd32LowerCaseDigitsNeverRepeated)
{
    auto const first = broker::opaque_ref("import");
    auto const second = broker::opaque_ref("import");
    // Six characters of "import", one underscore and 32 digits make 39.
    EXPECT_EQ(first.size(), 39u);
    EXPECT_TRUE(first.starts_with("import_"));
    EXPECT_NE(first, second);
    EXPECT_TRUE(broker::is_opaque_ref("import", first)) << first;
    EXPECT_TRUE(broker::is_opaque_ref("", broker::opaque_ref(""))) << "an empty prefix leaves the underscore";
    std::string const long_prefix = "native_template_maintenance";
    EXPECT_TRUE(broker::is_opaque_ref(long_prefix, broker::opaque_ref(long_prefix)));

    // Drops the seven characters of "import_". The rows put the same digits behind another prefix,
    // so the valid row shows that the check depends on form and not on which call made the
    // reference.
    std::string const digits = first.substr(7);
    struct Row {
        char const* name;
        std::string prefix;
        std::string reference;
        bool valid;
    };
    // Each refused row departs from the valid form in one way. The last keeps the length at 32
    // with 31 zeros and a "g", the first letter past the hex digits, so only the character can be
    // at fault.
    Row const rows[] = {
        { "made_here", "tinst", "tinst_" + digits, true },
        { "upper_case_digits", "tinst", "tinst_" + std::string(32, 'A'), false },
        { "31_digits", "tinst", "tinst_" + digits.substr(1), false },
        { "33_digits", "tinst", "tinst_" + digits + "0", false },
        { "other_prefix", "tinst", "import_" + digits, false },
        { "prefix_without_underscore", "tinst", "tinst-" + digits, false },
        { "not_hex", "tinst", "tinst_" + std::string(31, '0') + "g", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(broker::is_opaque_ref(row.prefix, row.reference), row.valid);
    }
}

TEST(BrokerClock, CountsUnixMillisecondsAndStopsAtZeroBefore1970)
{
    // The function takes the time since 1970 as an argument, so early moments can be tried without
    // touching the clock. The result is unsigned, so a negative time has to become 0 instead of
    // wrapping to a huge number.
    EXPECT_EQ(broker::unix_ms_since_epoch(-1ns), 0u);
    EXPECT_EQ(broker::unix_ms_since_epoch(-24h), 0u);
    EXPECT_EQ(broker::unix_ms_since_epoch(0ns), 0u);
    // The sum is 1,999,999 nanoseconds, one short of two milliseconds, and still counts as 1.
    EXPECT_EQ(broker::unix_ms_since_epoch(1ms + 999'999ns), 1u) << "rounded down";
    EXPECT_EQ(broker::unix_ms_since_epoch(1'700'000'000s), 1'700'000'000'000u);
    // Needs a machine whose clock is past the moment used above. A count in seconds would be about
    // a thousand times too small and would fail here.
    EXPECT_GT(broker::now_ms(), 1'700'000'000'000u);
}

TEST(BrokerFiles, ModificationTimesFollowLinksAndRefuseWhatCannotBeRead)
{
    test_support::TempDir dir("kelvo-broker");
    auto const file = dir / "file";
    std::ofstream(file) << "x";
    // The first entry is the access time, which UTIME_OMIT leaves alone, and the second is the
    // modification time. The result says whether the system took it, so a caller can either insist
    // on it or skip a check.
    auto const set_mtime = [&](time_t seconds, long nanoseconds) {
        timespec const times[2] = { { 0, UTIME_OMIT }, { seconds, nanoseconds } };
        return ::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0;
    };
    ASSERT_TRUE(set_mtime(1'700'000'000, 123'999'999));
    // 123,999,999 nanoseconds are 123 whole milliseconds, and the remainder is dropped, not
    // rounded up.
    EXPECT_EQ(broker::file_modified_ms(file), 1'700'000'000'123u);
    // The link is created just now and has a recent time of its own, so getting the file's old
    // time shows that the link was followed.
    std::filesystem::create_symlink(file, dir / "link");
    EXPECT_EQ(broker::file_modified_ms(dir / "link"), 1'700'000'000'123u);

    auto const conflict = std::unexpected(std::string("template.package.install_conflict"));
    EXPECT_EQ(broker::file_modified_ms(dir / "missing"), conflict);
    std::filesystem::create_symlink(dir / "missing", dir / "dangling");
    EXPECT_EQ(broker::file_modified_ms(dir / "dangling"), conflict);
    // A time before 1970 is refused here, whereas unix_ms_since_epoch turns it into 0.
    if (set_mtime(-10, 0)) { // not every file system keeps times before 1970
        EXPECT_EQ(broker::file_modified_ms(file), conflict);
    }
}

using test_support::EnvironmentOverride;

TEST(BrokerTemplateRoot, NeedsAHomeFolderAndPassesTheIdentityErrorOn)
{
    {
        // Both variables are cleared, so neither can supply a home folder.
        EnvironmentOverride home("HOME", std::nullopt);
        EnvironmentOverride profile("USERPROFILE", std::nullopt);
        EXPECT_EQ(broker::broker_app_home_dir(), std::nullopt);
        EXPECT_EQ(broker::current_template_root(), std::unexpected(std::string("template.package.stage_failed")));
    }
    EnvironmentOverride home("HOME", "/home/someone");
    EXPECT_EQ(broker::broker_app_home_dir(), logging::app_home_dir());
    // The expected error is taken from the identity function itself, so the comparison below shows
    // that it is passed on unchanged without repeating its code here. HOME has to be set by now,
    // since the optional is dereferenced.
    auto const expected = mcp_editable_config::current_user_template_root(*logging::app_home_dir());
    ASSERT_FALSE(expected) << "no identity is signed in within this test program";
    EXPECT_EQ(broker::current_template_root(), expected);
}

TEST(BrokerInstanceId, ReadsOnlyAWellFormedIdentifierFromARegularFileOfAtMost4096Bytes)
{
    // The identifier is inserted as raw JSON, so a row can also pass a number. Padding goes in
    // front of the closing brace, which keeps the text valid at an exact size: with "a-b_C9" the
    // text has 33 characters, and 4,063 spaces bring it to 4,096.
    auto const descriptor = [](std::string const& id_json, std::size_t padded_to = 0) {
        std::string text = "{\"template_instance_id\":" + id_json + "}";
        if (text.size() < padded_to)
            text.insert(text.size() - 1, std::string(padded_to - text.size(), ' '));
        return text;
    };
    struct Row {
        char const* name;
        std::function<void(std::filesystem::path const&)> make; // makes the descriptor at the path
        std::optional<std::string> id;                          // nothing: refused
    };
    auto const file_with = [](std::string text) {
        // The text is captured by value because the maker runs later, when the argument is gone.
        // Binary mode writes the bytes unchanged.
        return [text](std::filesystem::path const& path) { std::ofstream(path, std::ios::binary) << text; };
    };
    std::string const id_128(128, 'a');
    // The limits come in pairs, with the last accepted size next to the first refused one: 4096
    // and 4097 bytes, 128 and 129 characters. A repeated member is refused outright, so neither
    // value wins. In the nesting row, the outer object and 128 arrays make 129 levels.
    Row const rows[] = {
        { "made_by_the_system", file_with(descriptor("\"tinst_0123abcd\"")), "tinst_0123abcd" },
        { "4096_bytes", file_with(descriptor("\"a-b_C9\"", 4096)), "a-b_C9" },
        { "4097_bytes", file_with(descriptor("\"a\"", 4097)), std::nullopt },
        { "id_of_128", file_with(descriptor("\"" + id_128 + "\"")), id_128 },
        { "id_of_129", file_with(descriptor("\"" + id_128 + "b\"")), std::nullopt },
        { "empty_id", file_with(descriptor("\"\"")), std::nullopt },
        { "number", file_with(descriptor("7")), std::nullopt },
        { "dot", file_with(descriptor("\"a.b\"")), std::nullopt },
        { "space", file_with(descriptor("\"a b\"")), std::nullopt },
        { "no_member", file_with("{\"id\":\"a\"}"), std::nullopt },
        { "not_an_object", file_with("[\"a\"]"), std::nullopt },
        { "not_json", file_with("{"), std::nullopt },
        { "byte_order_mark", file_with("\xEF\xBB\xBF" + descriptor("\"a\"")), std::nullopt },
        { "repeated_member", file_with("{\"template_instance_id\":\"a\",\"template_instance_id\":\"b\"}"),
            std::nullopt },
        { "nested_past_128", file_with("{\"template_instance_id\":\"a\",\"x\":" + std::string(128, '[')
                                 + std::string(128, ']') + "}"),
            std::nullopt },
        { "missing", [](std::filesystem::path const&) {}, std::nullopt },
        { "folder", [](std::filesystem::path const& path) { std::filesystem::create_directory(path); }, std::nullopt },
        { "link_to_a_good_file",
            [&](std::filesystem::path const& path) {
                // The target is a good descriptor in the same folder, so the refusal is about the
                // link itself. file_modified_ms, by contrast, follows links.
                file_with(descriptor("\"a\""))(path.parent_path() / "real.json");
                std::filesystem::create_symlink(path.parent_path() / "real.json", path);
            },
            std::nullopt },
        // Opening a FIFO for reading would wait for a writer; the read must refuse it instead of hanging.
        { "fifo", [](std::filesystem::path const& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // A new folder for each row keeps one row's descriptor from being read by the next.
        test_support::TempDir dir("kelvo-instance");
        row.make(dir / "template-instance.json");
        auto const id = broker::native_instance_id(dir.path());
        if (row.id) {
            EXPECT_EQ(id, *row.id);
            continue;
        }
        // A missing file, a wrong kind of file and bad content all give this one code.
        EXPECT_EQ(id, std::unexpected(std::string("template.package.maintenance_recovery_required")));
    }
}

TEST(BrokerAuthoringGuard, LetsWorkThroughOnlyWhenTheMarkerIsCertainlyAbsent)
{
    struct Row {
        char const* name;
        std::function<void(std::filesystem::path const& dir)> make;
        bool allowed;
    };
    auto const marker = [](std::filesystem::path const& dir) { return dir / ".template-authoring-transaction.json"; };
    // Whatever sits under the marker's name blocks the work, even an empty folder. The dangling
    // link matters because a check that follows links would report that nothing is there.
    Row const rows[] = {
        { "other_files_only", [](auto const& dir) { std::ofstream(dir / "TEMPLATE.md") << "x"; }, true },
        { "marker_file", [&](auto const& dir) { std::ofstream(marker(dir)) << "{}"; }, false },
        { "empty_folder", [&](auto const& dir) { std::filesystem::create_directory(marker(dir)); }, false },
        { "dangling_link", [&](auto const& dir) { std::filesystem::create_symlink(dir / "gone", marker(dir)); },
            false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        test_support::TempDir dir("kelvo-authoring");
        row.make(dir.path());
        auto const guard = broker::ensure_no_authoring_transaction(dir.path());
        if (row.allowed) {
            // The error is read only if the expectation fails, since the message is not evaluated
            // on success, when there would be no error to read.
            EXPECT_TRUE(guard) << guard.error();
        } else {
            EXPECT_EQ(guard, std::unexpected(std::string("template.package.authoring_recovery_required")));
        }
    }
    // Here the supposed template folder is a regular file. Looking for the marker beneath it fails
    // for another reason than a missing entry, and that has to block the work too.
    test_support::TempDir dir("kelvo-authoring");
    std::ofstream(dir / "not-a-folder") << "x";
    EXPECT_FALSE(broker::ensure_no_authoring_transaction(dir / "not-a-folder")) << "absence is not certain";
}

} // namespace
