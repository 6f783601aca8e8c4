// The workspace-folder scan over temporary roots, and the project-folder name rules.
#include "attachments/workspace_scan.h"
#include "attachment_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace attachment_test;
using workspace_scan::FolderResult;

workspace_scan::ScanInput const INPUT{.primary_exts = {".py", ".ts"}, .secondary_exts = {".md", ".ts"}};

std::vector<std::string> names_of(std::vector<FolderResult> const& results)
{
    std::vector<std::string> names;
    for (auto const& result : results)
        names.push_back(result.name);
    return names;
}

TEST(WorkspaceScan, ScoresByKindAndAgeAndSkipsWhatIsNotAProject)
{
    TempDir root;
    auto const docs = root.path() / "Documents";
    write_test_file(docs / "fresh" / "main.py");                       // 2 + 3 = 5.0
    write_test_file(docs / "tenDays" / "NOTES.MD", "x", days(10));     // 1 + 1.5 = 2.5
    write_test_file(docs / "sixtyDays" / "notes.md", "x", days(60));   // 1 + 0.3 = 1.3, dropped
    write_test_file(docs / "ancient" / "a.py", "x", days(200));        // 2.0, no bucket
    write_test_file(docs / "both" / "x.ts", "x", days(100));           // primary only: 2.0
    write_test_file(docs / "nothing" / "Makefile");
    write_test_file(docs / "nothing" / ".env");
    write_test_file(docs / "node_modules" / "a.py");
    write_test_file(docs / ".git" / "a.py");
    write_test_file(docs / "build" / "a.py");
    write_test_file(docs / "Build" / "a.md", "x", days(100));          // 1.0, dropped, but scanned
    write_test_file(docs / "Node_Modules" / "a.py", "x", days(100));   // 2.0
    write_test_file(docs / "loose.py");
    fs::create_directories(docs / "withDirs" / "sub");
    write_test_file(docs / "withDirs" / "sub" / "deep.py");             // below one level: never read

    auto results = workspace_scan::scan_roots({docs, docs}, INPUT);
    ASSERT_EQ(results.size(), 5u) << testing::PrintToString(names_of(results));
    EXPECT_EQ(results[0].name, "fresh");
    EXPECT_DOUBLE_EQ(results[0].score, 5.0);
    EXPECT_EQ(results[0].dominant_type, ".py");
    EXPECT_EQ(results[0].recent_7d, 1u);
    EXPECT_EQ(results[1].name, "tenDays");
    EXPECT_DOUBLE_EQ(results[1].score, 2.5);
    EXPECT_EQ(results[1].dominant_type, "mixed");
    EXPECT_EQ(results[1].recent_30d, 1u);
    EXPECT_EQ(results[1].secondary_count, 1u);
    // The three 2.0 folders keep their listing order among themselves.
    auto const all = names_of(results);
    std::vector<std::string> tail(all.begin() + 2, all.end());
    std::ranges::sort(tail);
    EXPECT_EQ(tail, (std::vector<std::string>{"Node_Modules", "ancient", "both"}));
    for (auto const& result : results)
        if (result.name == "both") {
            EXPECT_EQ(result.primary_count, 1u);
            EXPECT_EQ(result.secondary_count, 0u);
            EXPECT_EQ(result.recent_90d, 0u);
        } else if (result.name == "ancient") {
            EXPECT_EQ(result.recent_90d + result.recent_30d + result.recent_7d, 0u);
            ASSERT_TRUE(result.most_recent_mtime_ms.has_value());
        }
}

TEST(WorkspaceScan, KeepsThirtyAndDropsAFolderWithTooManyEntries)
{
    TempDir root;
    for (int i = 0; i < 40; ++i)
        write_test_file(root.path() / ("p" + std::to_string(100 + i)) / "a.py", "x", days(i < 5 ? 1 : 100));
    auto const big = root.path() / "big";
    write_test_file(big / "a.py");
    for (std::size_t i = 1; i <= workspace_scan::MAX_CANDIDATE_ENTRIES; ++i)
        std::ofstream(big / ("f" + std::to_string(i)));
    auto results = workspace_scan::scan_roots({root.path()}, INPUT);
    ASSERT_EQ(results.size(), workspace_scan::MAX_SUGGESTIONS);
    for (int i = 0; i < 5; ++i)
        EXPECT_DOUBLE_EQ(results[i].score, 5.0);
    for (auto const& result : results)
        EXPECT_NE(result.name, "big");
}

TEST(WorkspaceScan, ARecordKeepsItsKeyOrder)
{
    FolderResult result{.path = "/p", .name = "p", .score = 2.5, .dominant_type = "mixed"};
    EXPECT_EQ(workspace_scan::to_ordered_json(result).dump(),
              R"({"path":"/p","name":"p","score":2.5,"primary_count":0,"secondary_count":0,"dominant_type":"mixed",)"
              R"("most_recent_mtime_ms":null,"recent_7d":0,"recent_30d":0,"recent_90d":0})");
}

TEST(CreateDesktopProjectFolder, RefusesNamesThatAreNotSafeFolderNames)
{
    for (std::string_view name : {"", "   ", ".", "..", "name.", "a/b", "a\\b", "a:b", "a*b", "a?b", "a\"b", "a<b",
                                  "a>b", "a|b", "a\tb", "a\x7f" "b", "a\xc2\x80" "b"}) {
        SCOPED_TRACE(name);
        auto created = workspace_scan::create_desktop_project_folder(name);
        ASSERT_FALSE(created.has_value());
        EXPECT_EQ(created.error(), "invalid project folder name");
    }
}

} // namespace
