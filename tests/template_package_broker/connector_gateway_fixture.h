// An in-process Gateway for the connector tests: the command queue of a running child that the test reads, the
// child's replies fed to the real frame router as its stdout would, the connector and control handlers installed
// as the application installs them, and a recording application handle (its runtime runs the offering tasks,
// its events show what reached the interface). HOME is a temporary folder, and the process-wide identity starts
// signed out in every test (each test is its own process).
#pragma once

#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/runtime/channel.h"
#include "gateway/runtime/frame_router.h"
#include "gateway/runtime/runtime_state.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/connectors/connector_checks.h"
#include "template_package_broker/connectors/connector_verification.h"
#include "template_package_broker/gateway_link/template_control.h"
#include "template_package_broker/gateway_link/template_gateway.h"

#include "support/environment_override.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace connector_test {

namespace broker = template_package_broker;
using namespace std::chrono_literals;
using VoidOutcome = std::expected<void, std::string>;

inline constexpr std::uint32_t CONNECTOR_CHILD_PID = 6161;

class ConnectorGatewayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gateway_runtime::GatewayRuntimeTimings timings;
        timings.queue_send = 1ms; // no child: a queueing failure comes at once
        m_state = std::make_shared<gateway_runtime::GatewayRuntimeState>(timings);
        gateway_runtime::GatewayControlHandlers handlers;
        broker::install_template_control_handlers(handlers);
        broker::install_connector_verification_handlers(handlers);
        broker::connectors::connector_checks::install_connector_check_handlers(handlers);
        m_state->set_control_handlers(std::move(handlers));
        m_router = gateway_runtime::GatewayApp { .shell = &m_shell, .state = m_state.get() };
    }
    void TearDown() override
    {
        EXPECT_EQ(broker::connectors::connector_verification_waiters::waiting_count(), 0U);
        EXPECT_EQ(broker::gateway_link::maintenance_waiters::waiting_count(), 0U);
        for (auto const& event : m_shell.events())
            EXPECT_NE(event.name, "gateway:frame") << event.payload.dump();
    }

    // Publishes the queues of a running child, as the supervisor does after the handshake.
    void start_child()
    {
        m_commands.emplace(gateway_runtime::make_channel<std::string>(gateway_runtime::COMMAND_QUEUE_CAPACITY, m_wakeup));
        m_state->set_command_tx(m_commands->sender);
        m_state->mark_ready(CONNECTOR_CHILD_PID, "node", "gateway.js");
    }

    [[nodiscard]] broker::TemplateGateway gateway(std::chrono::milliseconds limit = 20s)
    {
        return { m_state, &m_shell.runtime(), limit };
    }

    // The next frame the backend queued, if one is there now.
    [[nodiscard]] std::optional<Json> queued_frame()
    {
        if (!m_commands)
            return std::nullopt;
        auto line = m_commands->receiver.try_receive().item;
        if (!line)
            return std::nullopt;
        return Json::parse(*line);
    }

    // The next frame the backend queued, waiting for it.
    [[nodiscard]] Json next_frame()
    {
        std::optional<Json> frame;
        EXPECT_TRUE(test_support::wait_until([&] { return (frame = queued_frame()).has_value(); }));
        return frame.value_or(Json());
    }

    // A frame as the child's stdout would carry it.
    void route(Json frame, std::uint32_t pid = CONNECTOR_CHILD_PID)
    {
        gateway_runtime::emit_gateway_observed_frame(m_router, pid, std::move(frame));
    }

    // The Gateway's answer to a control request.
    void answer_control(Json const& request, Json result)
    {
        route({ { "type", "control" }, { "name", "template.maintenance.result" }, { "requestId", request["requestId"] },
            { "ok", true }, { "result", std::move(result) } });
    }

    void sign_in(std::string const& user = "u1", std::string const& company = "c1", std::string const& phase = "authenticated")
    {
        mcp_editable_config::CloudIdentitySnapshot const snapshot { ++m_revision, phase, user, company };
        ASSERT_TRUE(mcp_editable_config::begin_cloud_identity_transition(snapshot).has_value());
        ASSERT_TRUE(mcp_editable_config::confirm_cloud_identity_transition(snapshot).has_value());
    }
    void sign_out() { sign_in("", "", "signed_out"); }

    [[nodiscard]] std::filesystem::path template_root() const { return broker::current_template_root().value(); }

    [[nodiscard]] std::vector<RecordingApp::Event> events_named(std::string_view name) const
    {
        std::vector<RecordingApp::Event> found;
        for (auto& event : m_shell.events()) {
            if (event.name == name)
                found.push_back(std::move(event));
        }
        return found;
    }

    test_support::TempDir m_home_dir { "kelvo-connector" };
    test_support::EnvironmentOverride m_home { "HOME", m_home_dir.path().string() };
    RecordingApp m_shell;
    std::shared_ptr<gateway_runtime::GatewayRuntimeState> m_state;
    gateway_runtime::GatewayApp m_router;
    std::shared_ptr<platform_process::Wakeup> m_wakeup = std::make_shared<platform_process::Wakeup>();
    std::optional<gateway_runtime::ChannelPair<std::string>> m_commands;
    std::uint64_t m_revision = 0;
};

} // namespace connector_test
