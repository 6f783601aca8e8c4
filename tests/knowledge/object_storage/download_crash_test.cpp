// A download killed before each of its file steps (through the file-system layer's write-step hook, in a forked
// child): once the journal of temporaries is settled, as the next start does, the destination holds the old file
// or the new one and no hidden temporary is left beside it.
#include "knowledge/object_storage/download_file_writer.h"

#include "root_support/user_temporaries.h"
#include "logging/app_home.h"
#include "support/environment_override.h"
#include "support/file_text.h"
#include "support/temp_dir.h"
#include "support/write_step_crash.h"

#include <gtest/gtest.h>

#include <set>

namespace {

namespace fs = std::filesystem;
using knowledge_object_storage::DownloadBody;
using knowledge_object_storage::DownloadBodySink;

std::set<std::string> download_crash_names(fs::path const& folder)
{
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

DownloadBody new_body()
{
    return [](DownloadBodySink sink) -> std::expected<void, std::string> { return sink("new file"); };
}

TEST(DownloadCrash, AKillBeforeAnyStepLeavesTheOldOrTheNewFileOnceSettled)
{
    test_support::TempDir dir { "kelvo-download-crash" };
    test_support::EnvironmentOverride const home { "HOME", (dir.path() / "home").string() };
    auto const folder = dir.path() / "docs";
    auto const target = folder / "doc.bin";
    for (bool const old_file : { false, true }) {
        auto const arrange = [&] {
            fs::remove_all(folder);
            // A fresh app home each time, in a user's home that exists as every user's does.
            fs::remove_all(dir.path() / "home");
            fs::create_directories(dir.path() / "home");
            fs::create_directories(folder);
            if (old_file)
                test_support::write_file(target, "old file");
        };
        arrange();
        auto const steps = test_support::record_write_steps(
            [&] { ASSERT_TRUE(knowledge_object_storage::write_response_to_file(new_body(), target)); });
        for (int stop = 1; stop <= static_cast<int>(steps.size()); ++stop) {
            SCOPED_TRACE(std::string(old_file ? "over an old file" : "a new file") + ", killed before step "
                + std::to_string(stop));
            arrange();
            ASSERT_EQ(test_support::run_until_write_step(stop,
                          [&] { return knowledge_object_storage::write_response_to_file(new_body(), target).has_value(); }),
                test_support::CrashChildEnd::Stopped);
            user_temporaries::settle_leftovers();
            auto const text = fs::exists(target) ? test_support::file_text(target) : "";
            if (old_file) {
                EXPECT_TRUE(text == "old file" || text == "new file") << text;
            }
            auto const names = download_crash_names(folder);
            EXPECT_TRUE(names.empty() || names == std::set<std::string> { "doc.bin" });
            auto const journal = logging::app_home_dir().value() / "temporaries";
            if (fs::exists(journal)) {
                EXPECT_TRUE(fs::is_empty(journal));
            }
        }
    }
}

} // namespace
