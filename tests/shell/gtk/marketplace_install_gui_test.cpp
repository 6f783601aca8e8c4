// A user lists the marketplace in the real kelvo window with the keyboard alone (XTest) and installs its one
// entry: the usage-service fake serves the listing, a v2 package built here and the install re-check; the fake
// Gateway grants the maintenance check, begin and finish.
// NB: GoogleTest comes before the X11 headers, whose macros would otherwise break it.
#include <gtest/gtest.h>

#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/mcp_editable_config/identity_paths.h"
#include "gateway/runtime/gateway_test_support.h"
#include "logging/app_home.h"
#include "shell/gtk/gui_support.h"
#include "shell/gtk/tray_quit.h"
#include "support/base64.h"
#include "support/fake_http_service.h"
#include "support/file_text.h"
#include "support/package_corpus.h"
#include "support/sha256.h"

namespace marketplace_install_gui_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// WebKit starts slowly on a busy machine; these bound the waits, they are not expected durations.
constexpr auto MARKET_GUI_START_DEADLINE = 240s;
constexpr auto MARKET_GUI_STEP_DEADLINE = 60s;
constexpr char const* MARKET_GUI_WINDOW_TITLE = "Kelvo-Enterprise";
// Must name the same revision, phase, user and company as the snapshot in
// market_gui_template_root: the folder the test looks in is derived from that identity, so
// changing one side alone makes the file checks read the wrong place.
constexpr char const* MARKET_GUI_IDENTITY_ARGS = R"({"config":{"cloudIdentityRevision":1,)"
                                                 R"("cloudAuthPhase":"authenticated",)"
                                                 R"("cloudExternalUserId":"u1","cloudCompanyId":"c1"}})";

// Finds where kelvo should put the templates of the signed-in user, by taking a local identity
// cell through begin and then confirm and asking the program's own path function. A failing step
// is recorded by EXPECT, and a missing root becomes an empty path, so the test goes on and reports
// more.
fs::path market_gui_template_root(fs::path const& home)
{
    mcp_editable_config::CloudIdentityCell cell;
    mcp_editable_config::CloudIdentitySnapshot const identity{1, "authenticated", "u1", "c1"};
    EXPECT_TRUE(mcp_editable_config::begin_cloud_identity_transition(identity, cell).has_value());
    EXPECT_TRUE(mcp_editable_config::confirm_cloud_identity_transition(identity, cell).has_value());
    auto const root = mcp_editable_config::current_user_template_root(home / std::string(logging::app_data_dir_name()), cell);
    EXPECT_TRUE(root.has_value());
    return root.value_or(fs::path());
}

std::string market_gui_script()
{
    // Begin and finish both answer with these fields; the two copies below differ in their state
    // alone.
    Json const grant{{"operationId", "$params.operationId"}, {"templateId", "$params.templateId"},
                     {"templateInstanceId", "$params.templateInstanceId"}, {"operation", "$params.operation"},
                     {"identityKey", "ik"}, {"maintenanceToken", "mt"}};
    auto active = grant;
    active["state"] = "active";
    auto finished = grant;
    finished["state"] = "finished";
    // Json::array is spelled out because a plain brace list whose items look like name and value
    // pairs would become an object instead of a list of replies.
    Json const controls{{"template.maintenance.check", Json::array({{{"reply", Json::object()}}})},
                        {"template.maintenance.begin", Json::array({{{"reply", active}}})},
                        {"template.maintenance.finish", Json::array({{{"reply", finished}}})}};
    // The connector check after the install is answered as the Gateway answers it, so the exit need not wait.
    return Json{{"controls", controls}, {"maintenance", true}}.dump();
}

// The listing entry, the package and the re-check record of one marketplace template.
void serve_market_template(test_support::FakeHttpService& market)
{
    // The text of TEMPLATE.md is what the test reads back from the installed folder.
    std::map<std::string, std::string> files{{"TEMPLATE.md", "# Market\n"},
                                             {"template-dependencies.json", test_support::EMPTY_DEPENDENCIES}};
    auto const entries = test_support::package_entries(files);
    auto const zip = test_support::build_zip(entries);
    std::string const bytes(zip.begin(), zip.end());
    // Taken over the finished archive, the very bytes that are served. The listing and the
    // re-check both carry this value.
    auto const sha256 = sha256::sha256_hex(bytes);
    // Relies on package_entries putting the JSON entry that holds the package digest first; with
    // another entry in front, parse would throw or the digest would come out empty.
    std::string const package_digest = Json::parse(entries.front().bytes).value("package_digest", "");
    auto const dependency_digest = "sha256:" + sha256::sha256_hex(test_support::EMPTY_DEPENDENCIES);
    // The targetTemplateId names the folder the test checks, and the path has to equal the package
    // route scripted below. The version, company and content hash come back in the download
    // answer, so edit them in both places.
    Json const entry{{"id", "tpl-9"}, {"title", "Market template"}, {"targetTemplateId", "market"},
                     {"path", "/api/tovrel/templates/tpl-9/package"}, {"expectedSha256", sha256},
                     {"expectedPackageDigest", package_digest}, {"expectedDependencyManifestDigest", dependency_digest},
                     {"localMetadata", {{"authorUserId", "u1"}, {"enterpriseTemplateId", "tpl-9"},
                                        {"enterpriseVersionId", "v-3"}, {"enterpriseCompanyId", "c1"},
                                        {"enterpriseContentHash", "content-1"}}}};
    market.script("GET", "/api/tovrel/templates/marketplace.json",
                  Json::array({{{"bodyJson", {{"data", {{"templates", Json::array({entry})}}}}}, {"repeat", true}}}));
    // The archive is binary and would not survive as JSON text, so it travels as base64.
    market.script("GET", "/api/tovrel/templates/tpl-9/package",
                  Json::array({{{"bodyBase64", base64::encode(bytes)}, {"repeat", true}}}));
    // The re-check repeats the listing's ids and three digests under other field names, describing
    // the same published version.
    market.script("POST", "/api/tovrel/templates/tpl-9/download",
                  Json::array({{{"bodyJson", {{"data", {{"template_id", "tpl-9"}, {"version_id", "v-3"},
                                                        {"company_id", "c1"}, {"content_hash", "content-1"},
                                                        {"source_state", "published"},
                                                        {"package_blob", {{"sha256", sha256},
                                                                          {"package_digest", package_digest},
                                                                          {"dependency_manifest_digest", dependency_digest}}}}}}},
                                {"repeat", true}}}));
}

TEST(MarketplaceWindow, AUserListsTheMarketplaceAndInstallsAnEntry)
{
    auto market = test_support::FakeHttpService::start_fake("fake_marketplace.mjs");
    ASSERT_NE(market, nullptr);
    serve_market_template(*market);
    shell_test::TempFolder root("kelvo-marketplace-gui");
    // Kept in a variable of its own because home below is a reference into it.
    auto isolated = shell_test::isolated_home(root.path());
    fs::path const& home = isolated.home;
    auto const env = shell_test::fake_gateway_env(isolated, root.path(), market_gui_script());
    auto const templates = market_gui_template_root(home);

    shell_test::XDisplay x;
    ASSERT_TRUE(x.open()) << "the GUI tests need an X display (scripts/run-tests gives one)";
    // Declared after the service, the folder and the display, so it is destroyed before them.
    shell_test::BackgroundProgram kelvo({test_support::build_path("kelvo")}, env, root.path() / "kelvo");
    ASSERT_TRUE(kelvo.started());
    // The space that ends the searched text keeps a longer phase name with the same beginning from
    // matching. A null record means that the deadline passed.
    ASSERT_FALSE(shell_test::wait_for_record(home, "webview.renderer_startup", "phase=renderer.ready ",
                                             MARKET_GUI_START_DEADLINE)
                     .is_null())
        << kelvo.standard_error();
    // XTest keys go to whichever window has the focus, so this has to succeed before anything is
    // typed.
    ASSERT_NE(shell_test::focus_window_titled(x, MARKET_GUI_WINDOW_TITLE, MARKET_GUI_STEP_DEADLINE), 0u);
    ASSERT_TRUE(shell_test::sign_in_through_console(x, home, MARKET_GUI_IDENTITY_ARGS, MARKET_GUI_STEP_DEADLINE))
        << kelvo.standard_error();

    // Nothing is clicked between the shortcut and the typing: Alt+P has to leave the keyboard in
    // the address field, and the Tab order from there is address, token, List.
    ASSERT_TRUE(shell_test::press_alt(XK_p));
    shell_test::type_keys(x, market->http_base());
    x.press(XK_Tab);
    shell_test::type_keys(x, "tok-gui-secret");
    x.press(XK_Tab);
    x.press(XK_Return);
    Json const listed = shell_test::wait_for_record(home, "webview.renderer_startup", "phase=interface.marketplace_list ",
                                                    MARKET_GUI_STEP_DEADLINE);
    ASSERT_FALSE(listed.is_null()) << kelvo.standard_error();
    // With 0 as the fallback, a report without a count fails the check instead of throwing.
    EXPECT_EQ(shell_test::renderer_report_payload(listed).value("count", 0), 1) << listed.dump();

    // The entry's Install button comes right after List.
    x.press(XK_Tab);
    x.press(XK_Return);
    Json const installed = shell_test::wait_for_record(home, "webview.renderer_startup",
                                                       "phase=interface.marketplace_install ", MARKET_GUI_STEP_DEADLINE);
    ASSERT_FALSE(installed.is_null()) << kelvo.standard_error();
    // This is the targetTemplateId of the listing entry, not its id tpl-9.
    EXPECT_EQ(shell_test::renderer_report_payload(installed)["result"].value("templateId", ""), "market")
        << installed.dump();
    // Proves that the package was unpacked, and under the folder of the signed-in identity.
    EXPECT_EQ(test_support::file_text(templates / "market" / "TEMPLATE.md"), "# Market\n");
    // Once the install has finished, no maintenance file of this template may be left beside its
    // folder.
    EXPECT_FALSE(fs::exists(templates / ".market.maintenance.json"));

    // Install once more, the keyboard still on the entry's button: the answer is a sentence, not a code.
    x.press(XK_Return);
    // The 1 stands for the report of the first install, which is still in the log; a plain
    // wait_for_record would find that one again.
    Json const again = shell_test::next_renderer_report(home, "interface.marketplace_install", 1,
                                                        MARKET_GUI_STEP_DEADLINE);
    ASSERT_FALSE(again.is_null()) << kelvo.standard_error();
    EXPECT_TRUE(shell_test::renderer_report_payload(again).value("shown", "").starts_with(
        "This template is already installed.\n")) << again.dump();
    // The refused second install has left the installed file as it was.
    EXPECT_EQ(test_support::file_text(templates / "market" / "TEMPLATE.md"), "# Market\n");

    EXPECT_EQ(shell_test::quit_through_tray(kelvo, MARKET_GUI_STEP_DEADLINE), 0);
}

} // namespace marketplace_install_gui_test
