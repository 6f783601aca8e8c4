// Shared by the maintenance tests: HOME in a fresh folder with a signed-in identity (each sign-in a new revision of
// the process-wide identity), a template root with installed templates, and an in-process Gateway: the command
// queue of a running child read by a responder thread that answers control frames as a script says, through the
// real frame router, so requests travel the product's whole path.
#pragma once

#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/runtime/channel.h"
#include "gateway/runtime/frame_router.h"
#include "gateway/runtime/runtime_state.h"
#include "logging/held_app_home.h"
#include "runtime/timer_service.h"
#include "support/environment_override.h"
#include "support/file_text.h"
#include "support/temp_dir.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/maintenance/maintenance_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

namespace maintenance_fixture {

namespace fs = std::filesystem;
namespace broker = template_package_broker;
using namespace std::chrono_literals;

inline constexpr std::uint32_t GATEWAY_PID = 4747;
inline constexpr char const* RECOVERY = "template.package.maintenance_recovery_required";
inline constexpr char const* USER = "user-1";
inline constexpr char const* COMPANY = "company-1";
inline constexpr char const* IDENTITY_KEY = "key-1";
inline constexpr char const* TOKEN = "token-1";

// "ok" for a value, else the error text: one comparable word for every outcome.
template <class T>
std::string outcome(std::expected<T, std::string> const& result)
{
    return result ? std::string("ok") : result.error();
}

// A reply body ({"ok",...}) for a control frame, or nothing to stay silent.
using Responder = std::function<std::optional<Json>(std::string const& name, Json const& params)>;

// The grant the Gateway would return for these request parameters.
inline Json grant_for(Json const& params, std::string_view state, std::optional<std::string> rejection = std::nullopt)
{
    Json grant { { "operationId", params.value("operationId", "") }, { "templateId", params.value("templateId", "") },
        { "templateInstanceId", params.value("templateInstanceId", "") }, { "operation", params.value("operation", "") },
        { "identityKey", IDENTITY_KEY }, { "maintenanceToken", TOKEN }, { "state", std::string(state) } };
    if (rejection)
        grant["rejectionCode"] = *rejection;
    return Json { { "ok", true }, { "result", std::move(grant) } };
}

// Begin answers "active", finish "finished", list an empty list: a Gateway that grants everything.
inline std::optional<Json> granting_gateway(std::string const& name, Json const& params)
{
    if (name == "template.maintenance.begin")
        return grant_for(params, "active");
    if (name == "template.maintenance.finish")
        return grant_for(params, "finished");
    if (name == "template.maintenance.list")
        return Json { { "ok", true }, { "result", { { "operations", Json::array() } } } };
    return Json { { "ok", false }, { "error", { { "code", "unknown" } } } };
}

class InProcessGateway {
public:
    explicit InProcessGateway(Responder responder = granting_gateway)
        : m_responder(std::move(responder))
    {
        gateway_runtime::GatewayRuntimeTimings timings;
        timings.queue_send = 1ms;
        m_state = std::make_unique<gateway_runtime::GatewayRuntimeState>(timings);
        gateway_runtime::GatewayControlHandlers handlers;
        broker::install_template_control_handlers(handlers);
        m_state->set_control_handlers(std::move(handlers));
        m_app = gateway_runtime::GatewayApp { .shell = nullptr, .state = m_state.get() };
        m_commands.emplace(gateway_runtime::make_channel<std::string>(gateway_runtime::COMMAND_QUEUE_CAPACITY, m_wakeup));
        m_state->set_command_tx(m_commands->sender);
        m_state->mark_ready(GATEWAY_PID, "node", "gateway.js");
        m_thread = std::thread([this] { answer_frames(); });
    }
    ~InProcessGateway()
    {
        m_stop = true;
        m_wakeup->signal();
        m_thread.join();
    }
    InProcessGateway(InProcessGateway const&) = delete;
    InProcessGateway& operator=(InProcessGateway const&) = delete;

    void set_responder(Responder responder)
    {
        std::lock_guard lock(m_mutex);
        m_responder = std::move(responder);
    }
    [[nodiscard]] broker::TemplateControlPort port(std::chrono::milliseconds limit = 10s)
    {
        return { m_state.get(), &m_timers, limit };
    }
    // Every frame the backend sent, in order.
    [[nodiscard]] std::vector<Json> frames() const
    {
        std::lock_guard lock(m_mutex);
        return m_frames;
    }
    [[nodiscard]] std::vector<std::string> frame_names() const
    {
        std::vector<std::string> names;
        for (auto const& frame : frames())
            names.push_back(frame.value("name", ""));
        return names;
    }

    // Answers a frame the responder left unanswered.
    void reply(Json const& frame, Json body)
    {
        body["type"] = "control";
        body["name"] = "template.maintenance.result";
        body["requestId"] = frame.value("requestId", "");
        gateway_runtime::emit_gateway_observed_frame(m_app, GATEWAY_PID, std::move(body));
    }

private:
    void answer_frames()
    {
        while (!m_stop) {
            pollfd ready { .fd = m_wakeup->fd(), .events = POLLIN, .revents = 0 };
            (void)::poll(&ready, 1, -1);
            m_wakeup->clear();
            while (auto line = m_commands->receiver.try_receive().item)
                answer(Json::parse(*line));
        }
    }
    void answer(Json frame)
    {
        std::optional<Json> body;
        {
            std::lock_guard lock(m_mutex);
            m_frames.push_back(frame);
            body = m_responder(frame.value("name", ""), frame.value("params", Json::object()));
        }
        if (body)
            reply(frame, std::move(*body));
    }

    mutable std::mutex m_mutex;
    Responder m_responder;
    std::vector<Json> m_frames;
    runtime::TimerService m_timers;
    std::unique_ptr<gateway_runtime::GatewayRuntimeState> m_state;
    gateway_runtime::GatewayApp m_app;
    std::shared_ptr<platform_process::Wakeup> m_wakeup = std::make_shared<platform_process::Wakeup>();
    std::optional<gateway_runtime::ChannelPair<std::string>> m_commands;
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
};

// Signs in a new revision of the process-wide identity.
inline std::uint64_t sign_in(std::string user = USER, std::string company = COMPANY)
{
    static std::uint64_t s_revision = 1'000;
    mcp_editable_config::CloudIdentitySnapshot const snapshot { ++s_revision, "authenticated", std::move(user),
        std::move(company) };
    EXPECT_TRUE(mcp_editable_config::begin_cloud_identity_transition(snapshot).has_value());
    EXPECT_TRUE(mcp_editable_config::confirm_cloud_identity_transition(snapshot).has_value());
    return s_revision;
}

// HOME in a fresh folder, signed in, with the template root's path.
class MaintenanceRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_revision = sign_in();
        auto root = broker::current_template_root();
        ASSERT_TRUE(root.has_value()) << root.error();
        m_root = *root;
        fs::create_directories(m_root);
        // NB: The app home is held once per process, and its first opening is a write step of its own; held before
        // a test counts its steps, so a count taken here matches the forked runs that inherit the held home.
        ASSERT_TRUE(logging::held_app_home().has_value());
    }

    // An installed template with its instance descriptor.
    void install(std::string const& id, std::string const& instance = "inst_alpha")
    {
        test_support::write_file(m_root / id / "TEMPLATE.md", "# " + id + "\n");
        test_support::write_file(
            m_root / id / "template-instance.json", R"({"template_instance_id":")" + instance + R"("})");
    }
    [[nodiscard]] fs::path marker(std::string const& id) const { return m_root / ("." + id + ".maintenance.json"); }
    [[nodiscard]] fs::path receipt(std::string const& id) const
    {
        return m_root / ("." + id + ".maintenance-completed.json");
    }
    // A marker written straight to disk, as an earlier run left it.
    broker::NativeMaintenanceMarker leave_marker(std::string const& id, std::string_view operation,
        std::string_view phase, std::string const& instance = "inst_alpha", bool with_grant = false)
    {
        broker::NativeMaintenanceMarker left { .operation_id = broker::opaque_ref("maint"),
            .template_id = id,
            .template_instance_id = instance,
            .operation = std::string(operation),
            .external_user_id = USER,
            .company_id = COMPANY,
            .phase = std::string(phase),
            .grant = std::nullopt,
            .install_proof = std::nullopt };
        if (with_grant)
            left.grant = broker::MaintenanceGrant { left.operation_id, id, instance, left.operation,
                IDENTITY_KEY, TOKEN, "active", std::nullopt };
        EXPECT_TRUE(broker::write_maintenance_marker(marker(id), left, true).has_value());
        return left;
    }

    test_support::TempDir m_home { "kelvo-maintenance" };
    test_support::EnvironmentOverride m_home_env { "HOME", m_home.path().string() };
    fs::path m_root;
    std::uint64_t m_revision = 0;
};

} // namespace maintenance_fixture
