// The pasted-file and workspace-folder commands through the real command table and dispatcher, driven by
// kelvo-invoke lines, with TMPDIR, HOME and the XDG user-dirs file in a temporary folder.
#include "attachment_test_support.h"
#include "image_fixtures.h"
#include "support/json.h"
#include "support/program_runner.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using namespace attachment_test;

class AttachmentCommandsInvokeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(home());
        fs::create_directories(tmp());
        fs::create_directories(home() / ".config");
    }
    fs::path home() const { return m_root.path() / "home"; }
    fs::path tmp() const { return m_root.path() / "tmp"; }

    std::map<std::uint64_t, Json> invoke(std::vector<Json> const& requests, std::string const& raw_lines = "")
    {
        std::string input;
        for (auto const& request : requests)
            input += request.dump() + "\n";
        input += raw_lines;
        test_support::ProgramOptions options;
        options.input = input;
        options.env = {{"HOME", home().string()},
                       {"TMPDIR", tmp().string()},
                       {"XDG_CONFIG_HOME", (home() / ".config").string()},
                       {"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}};
        auto run = test_support::run_program({test_support::build_path("tools/kelvo-invoke")}, options);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        std::map<std::uint64_t, Json> answers;
        for (auto const& line : test_support::lines_of(run.out)) {
            auto value = Json::parse(line);
            if (value.contains("id"))
                answers[value["id"].get<std::uint64_t>()] = value;
        }
        EXPECT_EQ(answers.size(), requests.size() + test_support::lines_of(raw_lines).size()) << run.out << run.err;
        return answers;
    }

    static Json call(std::string const& command, Json args = Json::object())
    {
        return {{"cmd", command}, {"args", std::move(args)}};
    }

    TempDir m_root;
};

TEST_F(AttachmentCommandsInvokeTest, FoldersLandOnTheUserDirsDesktop)
{
    auto const desktop = m_root.path() / "Schreibtisch";
    fs::create_directories(desktop / "Existing");
    fs::create_directories(home() / "Desktop"); // the default, which user-dirs overrides
    std::ofstream(home() / ".config" / "user-dirs.dirs")
        << "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"" << desktop.string() << "\"\n"
        << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
    auto answers = invoke({
        call("create_workspace_folder"),
        call("create_workspace_folder"),
        call("create_desktop_project_folder", {{"name", "  My Project  "}}),
        call("create_desktop_project_folder", {{"name", "Existing"}}),
        call("create_desktop_project_folder", {{"name", "a/b"}}),
    });
    EXPECT_EQ(answers[1]["ok"], (desktop / "Kelvo Workspace").string()) << answers[1];
    EXPECT_EQ(answers[2]["ok"], answers[1]["ok"]);
    EXPECT_EQ(answers[3]["ok"], (desktop / "My Project").string()) << answers[3];
    EXPECT_TRUE(fs::is_directory(desktop / "My Project"));
    EXPECT_EQ(answers[4]["error"], "failed to create folder: File exists") << answers[4];
    EXPECT_EQ(answers[5]["error"], "invalid project folder name");
    EXPECT_FALSE(fs::exists(home() / "Desktop" / "Kelvo Workspace"));
}

TEST_F(AttachmentCommandsInvokeTest, WithoutADesktopTheFolderCommandsSaySo)
{
    auto answers = invoke({call("create_workspace_folder"), call("create_desktop_project_folder", {{"name", "P"}})});
    EXPECT_EQ(answers[1]["error"], "Desktop folder not found") << answers[1];
    EXPECT_EQ(answers[2]["error"], "Desktop folder not found") << answers[2];
}

TEST_F(AttachmentCommandsInvokeTest, ScanRanksFoldersAndAddsCloudFoldersOnlyWhenAsked)
{
    write_test_file(home() / "Documents" / "fresh" / "main.py");
    write_test_file(home() / "Desktop" / "tenDays" / "notes.md", "x", days(10));
    write_test_file(home() / "Downloads" / "sixtyDays" / "notes.md", "x", days(60));
    write_test_file(home() / "Downloads" / "node_modules" / "a.py");
    write_test_file(home() / "Downloads" / ".hidden" / "a.py");
    write_test_file(home() / "Dropbox" / "shared" / "a.py", "x", days(100));
    write_test_file(home() / "OneDrive - Work" / "team" / "a.py", "x", days(100));
    write_test_file(home() / "OneDrive - notes", "not a folder");
    Json const input = {{"primary_exts", {".py"}}, {"secondary_exts", {".md"}}};
    Json cloud_input = input;
    cloud_input["scan_cloud"] = true;
    auto answers = invoke({call("scan_workspace_folders", {{"input", input}}),
                           call("scan_workspace_folders", {{"input", cloud_input}})});

    auto const& plain = answers[1]["ok"];
    ASSERT_EQ(plain.size(), 2u) << answers[1];
    EXPECT_EQ(plain[0]["name"], "fresh");
    EXPECT_EQ(plain[0]["score"], 5.0);
    EXPECT_EQ(plain[0]["path"], (home() / "Documents" / "fresh").string());
    EXPECT_EQ(plain[1]["name"], "tenDays");
    EXPECT_EQ(plain[1]["score"], 2.5);
    EXPECT_EQ(plain[1]["dominant_type"], "mixed");

    auto const& cloud = answers[2]["ok"];
    ASSERT_EQ(cloud.size(), 4u) << answers[2];
    std::set<std::string> names;
    for (auto const& result : cloud)
        names.insert(result["name"].get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{"fresh", "tenDays", "shared", "team"}));
}

TEST_F(AttachmentCommandsInvokeTest, PastedFilesGoIntoThePrivateTemporaryFolder)
{
    Json const files = Json::array({{{"dataBase64", "ZXZpbA=="}, {"name", "..\\..\\evil.txt"}},
                                    {{"dataBase64", "eA=="}, {"name", "a:b*c?.png"}},
                                    {{"dataBase64", "eA=="}, {"name", nullptr}}});
    auto answers = invoke({
        call("materialize_clipboard_files", {{"files", files}}),
        call("materialize_clipboard_files", {{"files", Json::array()}}),
        call("materialize_clipboard_files", {{"files", {{{"dataBase64", "eA="}}}}}),
        call("materialize_clipboard_files", {{"files", {{{"name", "x"}}}}}),
    }, R"({"cmd":"materialize_clipboard_files","args":{"files":[{"dataBase64":"eA==","dataBase64":"eQ=="}]}})" "\n"
       R"({"cmd":"scan_workspace_folders","args":{"input":{"primary_exts":[],"secondary_exts":[],"scan_cloud":true,"scan_cloud":false}}})" "\n");
    auto const& paths = answers[1]["ok"];
    ASSERT_EQ(paths.size(), 3u) << answers[1];
    fs::path const batch = fs::path(paths[0].get<std::string>()).parent_path();
    EXPECT_EQ(batch.parent_path(), tmp() / ("kelvo-" + std::to_string(::getuid())) / "kelvo-clipboard-files");
    EXPECT_EQ(paths[0], (batch / "001-evil.txt").string());
    EXPECT_EQ(paths[1], (batch / "002-a_b_c_.png").string());
    EXPECT_EQ(paths[2], (batch / "003-clipboard-file-3").string());
    EXPECT_EQ(answers[2]["ok"], Json::array());
    EXPECT_EQ(answers[3]["error"], "decode clipboard file failed: Invalid input length.") << answers[3];
    EXPECT_TRUE(answers[4].contains("error")) << answers[4];
    EXPECT_NE(answers[4]["error"].get<std::string>().find("dataBase64"), std::string::npos) << answers[4];
    EXPECT_EQ(answers[5]["error"], "request line repeats a key") << answers[5];
    EXPECT_EQ(answers[6]["error"], "request line repeats a key") << answers[6];
}

TEST_F(AttachmentCommandsInvokeTest, ImagesAreReadOnlyWithinGrantsAndUpToTheSizeLimit)
{
    auto const granted = m_root.path() / "pictures";
    fs::create_directories(granted);
    write_tiff(granted / "scan.tiff", {.width = 400, .height = 100, .samples = 3, .pixel = {}});
    write_test_file(granted / "huge.jpg", std::string(20'971'520 + 1, 'j'));
    write_test_file(m_root.path() / "private.png", "png");
    auto answers = invoke({
        call("renderer_fs_allow_paths", {{"items", {{{"path", granted.string()}, {"recursive", true}}}}}),
        call("read_image_data_url", {{"path", (granted / "scan.tiff").string()}, {"maxImageEdge", 100}}),
        call("read_image_data_url", {{"path", (m_root.path() / "private.png").string()}}),
        call("read_image_data_url", {{"path", (granted / "huge.jpg").string()}, {"mimeType", "image/jpeg"}}),
    });
    ASSERT_TRUE(answers[2]["ok"].is_string()) << answers[2];
    auto png = png_of_data_url(answers[2]["ok"].get<std::string>());
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, 100u);
    EXPECT_EQ(png->height, 25u);
    EXPECT_EQ(answers[3]["error"], "renderer fs access denied") << answers[3];
    EXPECT_EQ(answers[4]["error"], "image is too large to preview") << answers[4];
}

} // namespace
