// Shared by the local-template tests (inspection, preparation, preview, execution requests): HOME in a fresh
// folder with a signed-in identity and its template root, an in-process Gateway port (the command queue of a
// running child that the test reads, replies fed to the frame router as the child's stdout would), small
// template trees written from a map, and installed copies sealed with a manifest as an install leaves them.
#pragma once

#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/runtime/channel.h"
#include "gateway/runtime/frame_router.h"
#include "gateway/runtime/runtime_state.h"
#include "runtime/timer_service.h"
#include "support/environment_override.h"
#include "support/file_text.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/execution/template_execution.h"
#include "template_package_broker/building/local_prepare.h"
#include "template_package_broker/package/managed_staging.h"
#include "template_package_broker/package/package_files.h"
#include "template_package_broker/package/package_manifest.h"
#include "template_package_broker/gateway_link/template_control.h"

#include "../support/wait_until.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace local_template_fixture {

namespace fs = std::filesystem;
namespace broker = template_package_broker;

using Tree = std::map<std::string, std::string>;

inline constexpr std::uint32_t GATEWAY_PID = 4242;
inline constexpr char const* USER = "u1";
inline constexpr char const* COMPANY = "c1";
inline constexpr char const* EMPTY_DEPENDENCIES = R"({"schema_version":1,"dependencies":[]})";

template <class T>
std::string outcome_text(std::expected<T, std::string> const& result)
{
    return result ? "ok" : result.error();
}

// Forgets every sign-in, so each test starts from revision 1 whatever ran before it in this process.
inline void forget_sign_ins()
{
    (void)mcp_editable_config::cloud_identity_snapshot_state().with_locked(
        [](mcp_editable_config::CloudIdentityState& state) { state = {}; });
}

inline void sign_in(std::uint64_t revision, std::string const& user, std::string const& company)
{
    mcp_editable_config::CloudIdentitySnapshot const signed_in { revision, "authenticated", user, company };
    ASSERT_TRUE(mcp_editable_config::begin_cloud_identity_transition(signed_in).has_value());
    ASSERT_TRUE(mcp_editable_config::confirm_cloud_identity_transition(signed_in).has_value());
}

inline void write_template_tree(fs::path const& root, Tree const& tree)
{
    fs::create_directories(root);
    for (auto const& [path, content] : tree)
        test_support::write_file(root / path, content);
}

inline std::vector<std::string> names_in(fs::path const& folder)
{
    std::vector<std::string> names;
    std::error_code missing;
    for (fs::directory_iterator at(folder, missing), end; !missing && at != end; ++at)
        names.push_back(at->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The file records of a folder as a package lists them (its manifest.json left out).
inline std::vector<broker::TemplatePackageFile> package_files_of(fs::path const& dir)
{
    std::vector<broker::TemplatePackageFile> files;
    auto const collected = broker::collect_package_files_inner(dir, dir, files, broker::ImportRecordHashing::Bounded);
    EXPECT_TRUE(collected) << collected.error();
    return files;
}

// manifest.json sealing exactly these files.
inline std::string manifest_text_for(std::vector<broker::TemplatePackageFile> const& files)
{
    Json listed = Json::array();
    for (auto const& file : files)
        listed.push_back(Json(broker::package_file_json(file)));
    auto const digest = broker::canonical_package_digest(files, 1);
    EXPECT_TRUE(digest);
    return Json { { "format_version", 2 }, { "exported_at", 0 }, { "app_version", nullptr },
        { "source_local_template_id", nullptr }, { "source_enterprise_template_id", nullptr },
        { "template_dependencies_manifest", "template-dependencies.json" }, { "dependency_layout_version", 1 },
        { "files", listed }, { "package_digest", digest.value_or("") } }
        .dump();
}

class LocalTemplateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("HOME", m_home.path().c_str(), 1);
        forget_sign_ins();
        sign_in(1, USER, COMPANY);
        auto root = broker::current_template_root();
        ASSERT_TRUE(root.has_value()) << root.error();
        m_root = *root;
        fs::create_directories(m_root);
        gateway_runtime::GatewayRuntimeTimings timings;
        // NB: The test reads the child's queue only when it looks for a frame, so a frame waits for room in a full
        // queue as long as the test waits for a frame; a shorter wait drops answers on a slow machine.
        timings.queue_send = std::chrono::seconds(20);
        m_state = std::make_shared<gateway_runtime::GatewayRuntimeState>(timings);
        gateway_runtime::GatewayControlHandlers handlers;
        broker::install_template_control_handlers(handlers);
        m_state->set_control_handlers(std::move(handlers));
        m_gateway = gateway_runtime::GatewayApp { .shell = &m_app, .state = m_state.get() };
    }

    void TearDown() override { forget_sign_ins(); }

    // Publishes the queues of a running child, as the supervisor does after the handshake.
    void start_child(std::uint32_t pid = GATEWAY_PID)
    {
        m_commands.emplace(gateway_runtime::make_channel<std::string>(gateway_runtime::COMMAND_QUEUE_CAPACITY, m_wakeup));
        m_state->set_command_tx(m_commands->sender);
        m_state->mark_ready(pid, "node", "gateway.js");
    }

    // The next frame queued for the child, or null when none comes.
    [[nodiscard]] std::string next_line()
    {
        std::optional<std::string> line;
        EXPECT_TRUE(test_support::wait_until([&] { return (line = m_commands->receiver.try_receive().item).has_value(); }));
        return line.value_or("");
    }
    [[nodiscard]] Json next_frame()
    {
        auto const line = next_line();
        return line.empty() ? Json() : Json::parse(line);
    }
    [[nodiscard]] bool nothing_queued() { return !m_commands || !m_commands->receiver.try_receive().item; }

    void reply(Json const& request, Json body, std::uint32_t pid = GATEWAY_PID)
    {
        body["type"] = "control";
        body["name"] = "template.maintenance.result";
        body["requestId"] = request["requestId"];
        gateway_runtime::emit_gateway_observed_frame(m_gateway, pid, std::move(body));
    }

    // Verifiers that accept everything, so the tests need no Gateway verification.
    [[nodiscard]] static broker::NativeVerifiers accepting_verifiers()
    {
        return { .connector = [](fs::path const&, std::string const&) -> std::expected<void, std::string> { return {}; },
            .skill = [](fs::path const&, std::string const&, std::string const&, std::vector<std::string> const&,
                         std::optional<std::string> const&) -> std::expected<void, std::string> { return {}; } };
    }

    [[nodiscard]] broker::LocalPrepareEnvironment environment(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        return { .app = m_app, .broker = *m_broker, .control = { m_state.get(), &m_timers, limit }, .verifiers = accepting_verifiers() };
    }

    // An authored template: TEMPLATE.md, an empty dependency manifest and its instance descriptor.
    fs::path write_authored(std::string const& id, Tree extra = {})
    {
        extra.try_emplace("TEMPLATE.md", "# " + id + "\n");
        extra.try_emplace("template-dependencies.json", EMPTY_DEPENDENCIES);
        extra.try_emplace("template-instance.json", R"({"template_instance_id":"tinst_)" + id + R"("})");
        write_template_tree(m_root / id, extra);
        return m_root / id;
    }

    // An installed copy: the tree sealed by manifest.json, and local metadata naming the package for the identity.
    fs::path write_installed(std::string const& id, Tree extra = {}, Json metadata = Json::object())
    {
        extra.try_emplace("TEMPLATE.md", "# " + id + "\n");
        extra.try_emplace("template-dependencies.json", EMPTY_DEPENDENCIES);
        auto const dir = m_root / id;
        write_template_tree(dir, extra);
        auto const files = package_files_of(dir);
        test_support::write_file(dir / "manifest.json", manifest_text_for(files));
        test_support::write_file(dir / "template-instance.json", R"({"template_instance_id":"tinst_)" + id + R"("})");
        metadata.emplace("authorUserId", USER);
        metadata.emplace("enterpriseCompanyId", COMPANY);
        Json const local { { "schema_version", 1 }, { "package_digest", broker::canonical_package_digest(files, 1).value_or("") },
            { "metadata", metadata } };
        test_support::write_file(dir / "template-local-metadata.json", local.dump());
        return dir;
    }

    [[nodiscard]] static fs::path broker_home() { return *broker::broker_app_home_dir() / "template-package-broker"; }
    [[nodiscard]] std::size_t managed_count() const
    {
        return m_broker->managed_packages.with_locked([](auto& packages) { return packages.size(); }).value_or(99);
    }

    test_support::TempDir m_home { "kelvo-local-template" };
    test_support::EnvironmentOverride m_cache { "XDG_CACHE_HOME", (m_home.path() / "cache").string() };
    fs::path m_root;
    RecordingApp m_app;
    runtime::TimerService m_timers;
    std::shared_ptr<gateway_runtime::GatewayRuntimeState> m_state;
    gateway_runtime::GatewayApp m_gateway;
    std::shared_ptr<platform_process::Wakeup> m_wakeup = std::make_shared<platform_process::Wakeup>();
    std::optional<gateway_runtime::ChannelPair<std::string>> m_commands;
    std::shared_ptr<broker::TemplatePackageBrokerState> m_broker = std::make_shared<broker::TemplatePackageBrokerState>();
};

} // namespace local_template_fixture
