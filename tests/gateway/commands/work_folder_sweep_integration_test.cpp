// The broker's work folders through the real kelvo-invoke under umask 022: a publish preparation makes a private
// folder claimed for the program; when it ends, the sweep removes what a process that is gone left (publish and
// export folders, a staged copy's record) and an entry older than its lifetime, keeps the program's own
// registered upload, and reaches nothing through a work folder made a link. Every folder and file the program
// made below its home's broker, log and cache folders is 0700 or 0600, as is everything a run without a Gateway
// makes in its data, cache, log and credential folders.
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/mcp_editable_config/identity_paths.h"
#include "core/context/app_identity.h"
#include "logging/app_home.h"
#include "platform/proc_stat.h"

#include "gateway/commands/gateway_invoke.h"
#include "support/file_text.h"
#include "support/owner_fixture.h"
#include "support/package_corpus.h"
#include "support/private_modes.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace gateway_commands_test;

namespace {

namespace fs = std::filesystem;

// A leftover folder with a record naming a process that is gone.
void plant_abandoned(fs::path const& entry)
{
    fs::create_directories(entry / "build");
    std::ofstream(entry / "build" / "package.zip") << "PK";
    std::ofstream(fs::path(entry.string() + ".owner")) << test_support::ended_pid() << " 1\n";
}

TEST(WorkFolderSweepInvoke, APublishEndsWithTheSweepAndEverythingItMadeIsPrivate)
{
    test_support::UmaskScope const umask(022);
    GatewayInvoke gateway(Json::object());
    Json const identity{{"cloudIdentityRevision", 1}, {"cloudAuthPhase", "authenticated"},
                        {"cloudExternalUserId", "u1"}, {"cloudCompanyId", "c1"}};
    ASSERT_EQ(gateway.call("set_config_snapshot", {{"config", identity}}).value("ok", Json(1)), Json(nullptr));
    mcp_editable_config::CloudIdentityCell cell;
    auto const snapshot = mcp_editable_config::parse_cloud_identity_snapshot(identity);
    ASSERT_TRUE(snapshot && mcp_editable_config::begin_cloud_identity_transition(*snapshot, cell) &&
                mcp_editable_config::confirm_cloud_identity_transition(*snapshot, cell));
    auto const app_home = gateway.home() / std::string(logging::app_data_dir_name());
    auto const root = mcp_editable_config::current_user_template_root(app_home, cell);
    ASSERT_TRUE(root.has_value()) << root.error();
    test_support::write_file(*root / "alpha" / "TEMPLATE.md", test_support::demo_template_md());
    test_support::write_file(*root / "alpha" / "template-dependencies.json", test_support::EMPTY_DEPENDENCIES);

    auto const broker = app_home / "template-package-broker";
    auto const first = gateway.call("template_package_broker_prepare_publish_v2", {{"sourceTemplateId", "alpha"}});
    ASSERT_TRUE(first["ok"].is_object()) << first.dump();
    auto const kept = broker / "publish" / first["ok"].value("uploadRef", "");
    ASSERT_TRUE(fs::is_directory(kept));
    // The record names the running program: its pid has a /proc entry.
    auto const record = test_support::file_text(fs::path(kept.string() + ".owner"));
    ASSERT_NE(record.find(' '), std::string::npos) << record;
    EXPECT_TRUE(fs::exists(fs::path("/proc") / record.substr(0, record.find(' ')))) << record;

    test_support::UmaskScope const planting(077); // what the test itself makes is as private as the program's own
    auto const staged = gateway.home() / "cache" / std::string(app_context::IDENTIFIER) / "template-package-broker" / "staged";
    plant_abandoned(broker / "publish" / "publish_gone");
    plant_abandoned(broker / "exports" / "export_gone");
    plant_abandoned(staged / "mpr_gone");
    fs::create_directories(broker / "exports" / "export_old");
    test_support::make_older(broker / "exports" / "export_old", std::chrono::hours(25));
    fs::create_directories(broker / "exports" / "export_fresh"); // no record, young: another run may still use it
    // A work folder made a link to a folder of the user's: the sweep does not reach through it.
    auto const user_folder = gateway.home() / "user-docs";
    plant_abandoned(user_folder / "export_gone");
    fs::create_directory_symlink(user_folder, broker / "connector-preview");

    auto const second = gateway.call("template_package_broker_prepare_publish_v2", {{"sourceTemplateId", "alpha"}});
    ASSERT_TRUE(second["ok"].is_object()) << second.dump();
    for (auto const& gone : {broker / "publish" / "publish_gone", broker / "exports" / "export_gone", staged / "mpr_gone",
                             broker / "exports" / "export_old"}) {
        SCOPED_TRACE(gone.string());
        EXPECT_FALSE(fs::exists(gone));
        EXPECT_FALSE(fs::exists(fs::path(gone.string() + ".owner")));
    }
    EXPECT_TRUE(fs::is_directory(kept));
    EXPECT_TRUE(fs::is_directory(broker / "publish" / second["ok"].value("uploadRef", "")));
    EXPECT_TRUE(fs::is_directory(broker / "exports" / "export_fresh"));
    EXPECT_EQ(test_support::file_text(user_folder / "export_gone" / "build" / "package.zip"), "PK");
    EXPECT_TRUE(fs::exists(fs::path((user_folder / "export_gone").string() + ".owner")));
    fs::remove(broker / "connector-preview");

    EXPECT_EQ(test_support::paths_not_private(broker), std::vector<std::string>{});
    EXPECT_EQ(test_support::paths_not_private(app_home / "logs"), std::vector<std::string>{});
}

// A killed marketplace install's verified copy beside the templates: the start's sweep runs before any identity
// is known, so it is the identity becoming current that sweeps its root. A copy whose owner still runs is kept.
TEST(WorkFolderSweepInvoke, AKilledInstallsVerifiedCopyGoesOnceTheIdentityIsCurrent)
{
    GatewayInvoke gateway(Json::object());
    Json const identity{{"cloudIdentityRevision", 1}, {"cloudAuthPhase", "authenticated"},
                        {"cloudExternalUserId", "u1"}, {"cloudCompanyId", "c1"}};
    mcp_editable_config::CloudIdentityCell cell;
    auto const snapshot = mcp_editable_config::parse_cloud_identity_snapshot(identity);
    ASSERT_TRUE(snapshot && mcp_editable_config::begin_cloud_identity_transition(*snapshot, cell) &&
                mcp_editable_config::confirm_cloud_identity_transition(*snapshot, cell));
    auto const root = mcp_editable_config::current_user_template_root(
        gateway.home() / std::string(logging::app_data_dir_name()), cell);
    ASSERT_TRUE(root.has_value()) << root.error();
    auto const gone = *root / ".alpha.download_0123abcd.verified";
    auto const live = *root / ".beta.download_4567cdef.verified";
    plant_abandoned(gone);
    fs::create_directories(live);
    auto const self = platform_process::read_proc_stat(::getpid()); // the test itself runs on
    ASSERT_TRUE(self.has_value());
    std::ofstream(fs::path(live.string() + ".owner")) << ::getpid() << ' ' << self->start_time << '\n';

    ASSERT_EQ(gateway.call("set_config_snapshot", {{"config", identity}}).value("ok", Json(1)), Json(nullptr));
    // The entry goes first, then its record.
    auto const record = fs::path(gone.string() + ".owner");
    EXPECT_TRUE(test_support::wait_until([&] { return !fs::exists(gone) && !fs::exists(record); })) << gone;
    EXPECT_TRUE(fs::is_directory(live));
}

// Without a Gateway or a Secret Service: log records, the log settings, a zip of the recent logs and the API key
// in its fallback file. Everything the run made in the program's own folders is private under umask 022.
TEST(WorkFolderSweepInvoke, UnderUmask022EverythingARunMakesInItsOwnFoldersIsPrivate)
{
    test_support::UmaskScope const umask(022);
    GatewayInvoke gateway(Json::object(), GatewayMode::Disabled,
                          {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
    Json const entries = Json::array({{{"source", "ui"}, {"event", "private.one"}},
                                      {{"source", "ui"}, {"event", "private.two"}, {"level", "warning"}}});
    EXPECT_EQ(gateway.call("append_logs", {{"entries", entries}}).value("ok", Json()), 2);
    EXPECT_TRUE(gateway.call("set_runtime_log_config", {{"logToFile", true}, {"logLevels", {"info"}}}).contains("ok"));
    auto const zip = gateway.call("create_recent_logs_zip");
    ASSERT_TRUE(zip.contains("ok")) << zip.dump();
    auto const saved = gateway.call("save_api_key", {{"key", "k"}});
    ASSERT_EQ(saved.value("ok", Json(1)), Json(nullptr)) << saved.dump();

    auto const app_home = gateway.home() / std::string(logging::app_data_dir_name());
    auto const credentials = gateway.home() / ".local" / "share" / "Kelvo";
    ASSERT_TRUE(fs::is_regular_file(credentials / "credentials.json"));
    ASSERT_TRUE(test_support::wait_until([&] {
        std::error_code error;
        for (auto const& entry : fs::directory_iterator(app_home / "logs", error))
            if (entry.path().extension() == ".log" && entry.file_size(error) > 0)
                return true;
        return false;
    })) << "no log record was written";
    for (auto const& folder : {app_home, gateway.home() / "cache" / std::string(app_context::IDENTIFIER), credentials}) {
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(test_support::paths_not_private(folder), std::vector<std::string>{});
    }
}

} // namespace
