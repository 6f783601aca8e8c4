// The notification icon file and the desktop entry: which edition icon the bundle list picks, when the copy is
// rewritten, and the entry's text and its rewrite rule.
#include "platform/notifications/desktop_entry.h"
#include "platform/notifications/windows_icon.h"
#include "support/png_size.h"
#include "support/sha256.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace notifications;
namespace fs = std::filesystem;

// Reads in binary mode, so the comparison sees the stored bytes. A file that can't be opened
// yields an empty string, which shows up as a failed comparison and not as an exception.
std::string icon_test_read(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Built from the range and not from a C string, so zero bytes inside the PNG survive. As a string
// the icon can be compared, hashed and held in the table below.
std::string icon_test_bytes(std::span<unsigned char const> png) { return std::string(png.begin(), png.end()); }

// The rows pin the choice down: the first entry with a PNG extension decides alone, and its file
// name must then match an embedded icon. A later entry that would match is not tried.
TEST(NotificationIcon, TheFirstPngEntryPicksTheEditionIcon)
{
    test_support::TempDir cache("kelvo-icon");
    auto const enterprise = icon_test_bytes(windows_icon::enterprise_icon_png());
    auto const personal = icon_test_bytes(windows_icon::personal_icon_png());
    for (auto const& png : { enterprise, personal }) {
        EXPECT_EQ(test_support::png_size(png), std::make_pair(512u, 512u));
        // Byte 25 is the colour type: 8 bytes of signature, 8 of chunk length and type, 8 of width
        // and height and 1 of bit depth come before it. The value 6 means colour with an alpha
        // channel.
        EXPECT_EQ(png[25], 6) << "8-bit RGBA";
    }
    struct Row {
        std::vector<std::string> icons;
        std::string expected; // the chosen bytes, or the error
    };
    // Row two shows that a backslash also separates folders. Row three passes the extension test
    // in capitals but fails on the name, so only the name is case-sensitive. In row five the bare
    // "png" has no dot and doesn't count as a PNG entry, hence "not configured" and not "not
    // embedded".
    std::vector<Row> const rows = {
        { { "icons/enterprise-icon.png", "icons/enterprise-icon.icns", "icons/enterprise-icon.ico" }, enterprise },
        { { "icons/app.ico", "assets\\personal-icon.png", "icons/enterprise-icon.png" }, personal },
        { { "icons/Enterprise-Icon.PNG" }, "Windows notification product PNG is not embedded" },
        { { "icons/other.png", "icons/personal-icon.png" }, "Windows notification product PNG is not embedded" },
        { { "icons/a.ico", "icons/a.icns", "png" }, "Windows notification product PNG is not configured" },
        { {}, "Windows notification product PNG is not configured" },
    };
    for (auto const& row : rows) {
        // front() on an empty list is undefined, so the row without icons gets a label of its own.
        SCOPED_TRACE(row.icons.empty() ? "(none)" : row.icons.front());
        auto path = windows_icon::prepare(cache.path(), row.icons);
        // The expected text doubles as the selector. Icon bytes can't be mistaken for an error,
        // since a PNG starts with the byte 0x89 and not with a letter.
        if (row.expected.starts_with("Windows")) {
            ASSERT_FALSE(path);
            EXPECT_EQ(path.error(), row.expected);
            continue;
        }
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(path->parent_path(), cache.path() / "notification-icons");
        // The name carries the digest of the contents, so the two editions get separate files in
        // the one cache folder that all rows share.
        EXPECT_EQ(path->filename(), "app-" + sha256::sha256_hex(row.expected) + ".png");
        EXPECT_EQ(icon_test_read(*path), row.expected);
    }
}

TEST(NotificationIcon, AnIntactCopyIsKeptAndADamagedOneRewritten)
{
    test_support::TempDir cache("kelvo-icon");
    std::vector<std::string> const icons { "icons/enterprise-icon.png" };
    auto first = windows_icon::prepare(cache.path(), icons);
    ASSERT_TRUE(first) << first.error();
    // Moving the time back an hour makes a rewrite visible: a fresh write would set a time near
    // now, whatever the resolution of the file system's clock.
    auto const old_time = fs::last_write_time(*first) - std::chrono::hours(1);
    fs::last_write_time(*first, old_time);
    auto again = windows_icon::prepare(cache.path(), icons);
    ASSERT_TRUE(again);
    EXPECT_EQ(fs::last_write_time(*again), old_time) << "an intact copy is not written";

    // The temporary stream is closed at the end of this statement, so the damaged bytes are in the
    // file before prepare looks at it.
    std::ofstream(*first, std::ios::binary | std::ios::trunc) << "damaged";
    auto repaired = windows_icon::prepare(cache.path(), icons);
    ASSERT_TRUE(repaired);
    EXPECT_EQ(icon_test_read(*repaired), icon_test_bytes(windows_icon::enterprise_icon_png()));

    // The cache folder passed next is a plain file, so no icon folder can be made below it. The
    // failure has to come back as an error value.
    std::ofstream(cache / "blocked") << "a file where the folder should be";
    auto refused = windows_icon::prepare(cache / "blocked", icons);
    EXPECT_FALSE(refused);
}

TEST(DesktopEntry, QuotesTheProgramAndNamesTheIconOnlyWhenGiven)
{
    windows_registration::DesktopEntry entry { .identifier = "com.kelvo.desktop",
                                               .display_name = "Kelvo-Enterprise",
                                               .icon_path = std::nullopt,
                                               .executable = "/opt/My Apps/kelvo" };
    // Without an icon path the Icon line is left out altogether. The quotes enclose the program
    // path only, so its blank doesn't split it and the flag stays a separate argument.
    EXPECT_EQ(windows_registration::desktop_entry_text(entry),
              "[Desktop Entry]\nType=Application\nName=Kelvo-Enterprise\n"
              "Exec=\"/opt/My Apps/kelvo\" --kelvo-toast-activation\nNoDisplay=true\n");
    entry.icon_path = "/cache/app.png";
    entry.display_name = "Two\nLines";
    entry.executable = "/a\"b$c%d\\e";
    // Exec is escaped twice. Quoting puts a backslash before the quote, the dollar and the
    // backslash; then the entry's string rule doubles each backslash. So one backslash in the path
    // ends as four, and a quote as two backslashes and the quote. The percent sign is doubled
    // because a single one starts a field code. The line break in the name becomes a backslash and
    // an n, which keeps Name on one line.
    EXPECT_EQ(windows_registration::desktop_entry_text(entry),
              "[Desktop Entry]\nType=Application\nName=Two\\nLines\nIcon=/cache/app.png\n"
              "Exec=\"/a\\\\\"b\\\\$c%%d\\\\\\\\e\" --kelvo-toast-activation\nNoDisplay=true\n");
}

TEST(DesktopEntry, IsWrittenWhenMissingOrDifferentOnly)
{
    test_support::TempDir data("kelvo-entry");
    windows_registration::DesktopEntry entry { .identifier = "com.kelvo.desktop",
                                               .display_name = "Kelvo",
                                               .icon_path = "/i.png",
                                               .executable = "/bin/kelvo" };
    // Not created here, so the first call must also make the folder.
    auto const folder = data.path() / "applications";
    // The result tells whether the file was written: true when it was missing, false for the same
    // entry again, true once the name differs.
    EXPECT_EQ(windows_registration::ensure_desktop_entry(folder, entry), true);
    EXPECT_EQ(windows_registration::ensure_desktop_entry(folder, entry), false);
    entry.display_name = "Kelvo-Enterprise";
    EXPECT_EQ(windows_registration::ensure_desktop_entry(folder, entry), true);
    // The identifier itself ends in ".desktop" and the extension is still appended, hence the
    // doubled ending.
    EXPECT_EQ(icon_test_read(folder / "com.kelvo.desktop.desktop"), windows_registration::desktop_entry_text(entry));
}

TEST(DesktopEntry, NamesTheDesktopProgramWhicheverProgramRuns)
{
    test_support::TempDir tree("kelvo-programs");
    auto const root = tree.path();
    fs::create_directories(root / "build" / "tools");
    fs::create_directories(root / "lonely" / "bin");
    for (auto const& program : {root / "build" / "kelvo", root / "build" / "tools" / "kelvo-invoke",
                                root / "lonely" / "bin" / "kelvo-invoke"}) {
        std::ofstream(program) << "#!/bin/sh\n";
        // A file made by a stream has no execute permission, so it is granted here to make these
        // pass as programs.
        fs::permissions(program, fs::perms::owner_all);
    }
    fs::create_directories(root / "lonely" / "kelvo"); // a folder of that name is no program
    struct Row {
        fs::path running;
        std::optional<fs::path> expected;
    };
    // The first three rows find the program as the running file itself, one folder up, and beside
    // it. "other-tool" is never created, so the running path need not exist. In the last row the
    // only candidate one folder up is a directory, and the answer is empty.
    Row const rows[] = {
        {root / "build" / "kelvo", root / "build" / "kelvo"},
        {root / "build" / "tools" / "kelvo-invoke", root / "build" / "kelvo"},
        {root / "build" / "other-tool", root / "build" / "kelvo"},
        {root / "lonely" / "bin" / "kelvo-invoke", std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.running.string());
        auto program = windows_registration::desktop_program_for(row.running);
        EXPECT_EQ(program, row.expected ? std::optional<std::string>(row.expected->string()) : std::nullopt);
    }
}

} // namespace
