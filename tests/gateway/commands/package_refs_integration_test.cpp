// The package file reference commands and the shared skill package download through kelvo-invoke, in front of
// the fake Gateway and the fake marketplace under Node.js: what the marketplace receives, what the interface is
// answered, which control frame the Gateway reads, the stored file, the logs, and the headless shell's pickers.
#include "gateway/commands/gateway_invoke.h"

#include "support/fake_http_service.h"
#include "support/json_lines.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sys/stat.h>

using namespace gateway_commands_test;
using test_support::FakeHttpService;
using test_support::recorded_header;

namespace {

// Both fake services are shared by the whole suite, while each test makes its own GatewayInvoke
// and with it its own home folder to look for files and logs in.
class PackageRefCommands : public ::testing::Test {
protected:
    // Runs once for the suite. release() hands the services over to the static pointers, so
    // TearDownTestSuite has to delete them; a pointer still null after a failed start is harmless
    // there.
    static void SetUpTestSuite()
    {
        s_marketplace = FakeHttpService::start_fake("fake_marketplace.mjs").release();
        s_other_origin = FakeHttpService::start_fake("fake_marketplace.mjs").release();
        ASSERT_NE(s_marketplace, nullptr);
        ASSERT_NE(s_other_origin, nullptr);
    }
    static void TearDownTestSuite()
    {
        delete s_marketplace;
        delete s_other_origin;
    }
    // Tests count the requests for a path and script replies of their own, so each one has to
    // begin with both services cleared.
    void SetUp() override
    {
        s_marketplace->clear();
        s_other_origin->clear();
    }

    // Members of extra replace the defaults of the same name, so passing a blank token overrides
    // the good one. The default token has blanks round it, which makes every successful download a
    // check of trimming too.
    static Json download_args(std::string const& skill_id, Json extra = Json::object())
    {
        Json args{{"corvenathAuthBase", s_marketplace->http_base()}, {"token", " tok-1 "}, {"skillId", skill_id}};
        args.update(extra);
        return args;
    }

    // The files of the skill download folder.
    static std::vector<fs::path> stored_files(GatewayInvoke const& invoke)
    {
        std::vector<fs::path> files;
        std::error_code error;
        // With the error code, a missing cache folder gives an empty range where the plain
        // constructor would throw, so "nothing stored" comes back as an empty list.
        for (auto const& entry : fs::recursive_directory_iterator(invoke.home() / "cache", error)) {
            // Matches the folder by its name at any depth below cache, so the tests do not depend
            // on where exactly it lies.
            if (entry.is_regular_file() && entry.path().parent_path().filename() == "skill-package-downloads")
                files.push_back(entry.path());
        }
        return files;
    }

    static inline FakeHttpService* s_marketplace = nullptr;
    static inline FakeHttpService* s_other_origin = nullptr;
};

// The stream buffer iterators copy every byte, whitespace included. A file that cannot be opened
// reads as empty text.
std::string read_all(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

TEST_F(PackageRefCommands, BindingAPathTellsTheGateway)
{
    GatewayInvoke invoke(Json::object());
    auto const path = invoke.home() / "SKILL.MD";
    write_file(path, "hello");
    auto const answer = invoke.call("bind_skill_package_path", {{"path", path.string()}});
    ASSERT_TRUE(answer.contains("ok")) << answer;
    EXPECT_EQ(answer["ok"]["fileName"], "SKILL.MD");
    EXPECT_EQ(answer["ok"]["byteSize"], 5);
    // The answer does not prove that the fake Gateway has read its frame yet, so the test waits
    // for it. The assertion also keeps front() away from an empty list.
    ASSERT_TRUE(wait_until([&] { return !invoke.control_frames("package.source_ref").empty(); }));
    auto const frame = invoke.control_frames("package.source_ref").front();
    EXPECT_EQ(frame["ref"], answer["ok"]["sourceFileRef"]);
    EXPECT_EQ(frame["path"], path.string());
}

TEST_F(PackageRefCommands, TheHeadlessShellHasNoDialogs)
{
    GatewayInvoke invoke(Json::object());
    EXPECT_EQ(invoke.call("pick_skill_package_file")["error"], "skill.file_dialog_unavailable");
    EXPECT_EQ(invoke.call("pick_connector_package_file")["error"], "package.file_dialog_unavailable");
    EXPECT_EQ(invoke.call("pick_connector_package_export_file", {{"suggestedFileName", "a.kelvo-connector"}})["error"],
              "package.file_dialog_unavailable");
    // The wrong name wins over the missing dialog: the suggested name is checked first here as
    // well.
    EXPECT_EQ(invoke.call("pick_connector_package_export_file", {{"suggestedFileName", "package.zip"}})["error"],
              "package.invalid_file_type");
    // Asked without a name, so it covers control frames of every kind and all four calls.
    EXPECT_TRUE(invoke.control_frames().empty());
}

TEST_F(PackageRefCommands, DownloadsAndStoresASharedSkillPackage)
{
    GatewayInvoke invoke(Json::object());
    // Of these five, only the user id and the package format may reach the marketplace, with their
    // values trimmed: " u-1 " arrives as "u-1". Cookie and X-Other are dropped, and Authorization
    // must give way to the token argument.
    Json const headers{{"X-Corvenath-User-Id", " u-1 "}, {"x-kelvo-template-package-format", "v2"},
                       {"Cookie", "c=1"}, {"Authorization", "Bearer other"}, {"X-Other", "o"}};
    auto const answer = invoke.call("download_shared_skill_package",
                                    download_args(" a b ", {{"headers", headers}, {"executionId", "exec-7"}}));
    ASSERT_TRUE(answer.contains("ok")) << answer;

    // The skill id " a b " is trimmed to "a b", and the space inside it is then written as a plus
    // sign in the path.
    auto const requests = s_marketplace->requests_to("/api/tovrel/skills/a+b/download");
    ASSERT_EQ(requests.size(), 1U);
    auto const& request = requests.front();
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["body"], "");
    EXPECT_EQ(recorded_header(request, "accept"), "application/json");
    EXPECT_EQ(recorded_header(request, "authorization"), "Bearer tok-1");
    EXPECT_EQ(recorded_header(request, "x-execution-id"), "exec-7");
    EXPECT_EQ(recorded_header(request, "x-corvenath-user-id"), "u-1");
    EXPECT_EQ(recorded_header(request, "x-kelvo-template-package-format"), "v2");
    EXPECT_FALSE(recorded_header(request, "cookie"));
    EXPECT_FALSE(recorded_header(request, "x-other"));
    // Counting the recorded headers under both spellings shows that the caller's Authorization was
    // not sent as a second one next to the token's.
    std::size_t authorizations = 0;
    for (auto const& header : request["headers"])
        authorizations += header[0].get<std::string>() == "Authorization" || header[0].get<std::string>() == "authorization";
    EXPECT_EQ(authorizations, 1U);

    std::string const file_name = answer["ok"]["fileName"];
    EXPECT_TRUE(std::regex_match(file_name, std::regex("sfr_[0-9a-f]{32}\\.zip"))) << file_name;
    // The stored name has the same form as a reference but must be a different one, so the file
    // cannot be found from sourceFileRef alone.
    EXPECT_NE(file_name, answer["ok"]["sourceFileRef"].get<std::string>() + ".zip");
    // "PK fake skill package", the body the fake sends, is 21 bytes long.
    EXPECT_EQ(answer["ok"]["byteSize"], 21);
    auto const files = stored_files(invoke);
    ASSERT_EQ(files.size(), 1U);
    EXPECT_EQ(files.front().filename(), file_name);
    EXPECT_EQ(read_all(files.front()), "PK fake skill package");
    struct stat info {};
    ASSERT_EQ(::stat(files.front().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    // The folder is private too: 0700 lets only its owner list or enter it.
    ASSERT_EQ(::stat(files.front().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);

    ASSERT_TRUE(wait_until([&] { return !invoke.control_frames("package.source_ref").empty(); }));
    auto const frame = invoke.control_frames("package.source_ref").front();
    EXPECT_EQ(frame["ref"], answer["ok"]["sourceFileRef"]);
    EXPECT_EQ(frame["path"], files.front().string());

    auto const logs = test_support::read_log_records(invoke.home());
    EXPECT_NE(logs.text.find("auth.tovrel.skill_package_download"), std::string::npos);
    EXPECT_NE(logs.text.find("endpoint=" + s_marketplace->http_base() + "/api/tovrel/skills/a+b/download"),
              std::string::npos);
    // Searches for the trimmed token, which would also be found inside the untrimmed one.
    EXPECT_EQ(logs.text.find("tok-1"), std::string::npos);
}

TEST_F(PackageRefCommands, DownloadFailuresAnswerTheirTexts)
{
    GatewayInvoke invoke(Json::object());
    s_marketplace->script("POST", "/api/tovrel/skills/nf/download", Json::parse(R"([{"status":404,"bodyJson":{"message":"nf"}}])"));
    s_marketplace->script("POST", "/api/tovrel/skills/html/download", Json::parse(R"([{"body":"<html>"}])"));
    s_marketplace->script("POST", "/api/tovrel/skills/null-data/download", Json::parse(R"([{"bodyJson":{"data":null}}])"));
    struct Row {
        char const* name;
        Json args;
        std::string error;
    };
    // The 404 text joins the message of the reply's body with the status. A body that is not JSON
    // and one whose data is null share a code, and the last three rows fail on their arguments.
    Row const rows[] = {
        {"unknown skill", download_args("nf"), "Corvenath Tovrel skill package request failed: nf (HTTP 404)"},
        {"reply not JSON", download_args("html"), "skill.download.invalid_payload"},
        {"data null", download_args("null-data"), "skill.download.invalid_payload"},
        {"blank token", download_args("x", {{"token", "  "}}), "Corvenath auth token is empty"},
        {"skill id of 257 bytes", download_args(" " + std::string(257, 's') + " "), "skill.download.invalid_skill_id"},
        {"blank skill id", download_args("  "), "skill.download.invalid_skill_id"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(invoke.call("download_shared_skill_package", row.args)["error"], row.error);
    }
    // One invoke serves all rows, so this covers each of them. It has to come before the next
    // download, which succeeds and stores a file.
    EXPECT_TRUE(stored_files(invoke).empty());
    // The limit of 256 bytes applies after trimming: this id is 258 bytes with its blanks and
    // passes, while 257 bytes between blanks were refused.
    auto const longest = invoke.call("download_shared_skill_package", download_args(" " + std::string(256, 's') + " "));
    EXPECT_TRUE(longest.contains("ok")) << longest;
}

TEST_F(PackageRefCommands, ARedirectToAnotherOriginCarriesNoToken)
{
    GatewayInvoke invoke(Json::object());
    std::string const target = s_other_origin->http_base() + "/api/tovrel/skills/moved/download";
    // Status 307 keeps the method, so the second service is asked with POST again. Json::array
    // keeps the outer level a list of replies, the same shape as the parsed lists in the failure
    // test.
    s_marketplace->script("POST", "/api/tovrel/skills/moved/download",
                          Json::array({{{"status", 307}, {"headers", {{"Location", target}}}}}));
    auto const answer = invoke.call("download_shared_skill_package", download_args("moved"));
    ASSERT_TRUE(answer.contains("ok")) << answer;
    auto const moved = s_other_origin->requests_to("/api/tovrel/skills/moved/download");
    ASSERT_EQ(moved.size(), 1U);
    EXPECT_FALSE(recorded_header(moved.front(), "authorization"));
    // The first request did carry the token, so its absence from the second is due to the redirect
    // and not to a token that was never sent.
    EXPECT_EQ(recorded_header(s_marketplace->requests_to("/api/tovrel/skills/moved/download").front(), "authorization"),
              "Bearer tok-1");
}

TEST_F(PackageRefCommands, WithoutAGatewayTheDownloadLeavesNoFile)
{
    GatewayInvoke invoke(Json::object(), GatewayMode::Disabled);
    EXPECT_EQ(invoke.call("download_shared_skill_package", download_args("s1"))["error"],
              "skill.source_ref_dispatch_failed");
    // The marketplace was asked once, so the failure comes after the download. The file must then
    // be gone when the answer arrives, as the next line looks without waiting.
    EXPECT_EQ(s_marketplace->requests_to("/api/tovrel/skills/s1/download").size(), 1U);
    EXPECT_TRUE(stored_files(invoke).empty());
    auto const path = invoke.home() / "pack.zip";
    write_file(path, "zip");
    EXPECT_EQ(invoke.call("bind_skill_package_path", {{"path", path.string()}})["error"],
              "skill.source_ref_dispatch_failed");
}
