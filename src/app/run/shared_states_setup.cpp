#include "app/run/backend.h"

#include "root_support/renderer_fs_access.h"

#include "auth/corvenath/http_transport.h"
#include "auth/corvenath/tovrel_api/template_upload_operations.h"
#include "gateway/runtime/runtime_state.h"
#include "knowledge/object_storage/upload_operations.h"
#include "platform/screenshot_capture/capture_state.h"
#include "platform/x11/x11_capture_facility.h"
#include "template_package_broker/foundation/broker_state.h"
#include "template_package_broker/connectors/connector_checks.h"
#include "template_package_broker/connectors/connector_verification.h"
#include "template_package_broker/execution/template_execution.h"
#include "template_package_broker/skills/skill_verification.h"
#include "template_package_broker/gateway_link/template_control.h"
#include "template_package_broker/gateway_link/template_gateway.h"

namespace app_run {

// The desktop's screen and window capture. It connects to the display only when a capture needs it.
static screenshot_capture::CaptureFacilityPtr desktop_capture_facility()
{
    return platform_x11::make_x11_capture_facility();
}

void register_shared_states(SharedStates& states)
{
    // Every state a command can take is registered here, before the first command can arrive. The Gateway's
    // control-frame handlers are installed before its state is registered, and each fixed wait goes through
    // the wait scale (1 in the product, shorter under a test driver).
    states.manage(std::make_shared<RendererFsAccess>());
    auth_corvenath::set_corvenath_budget_scale(states.wait_scale());
    gateway_runtime::GatewayRuntimeTimings timings;
    timings.reply_wait_scale = states.wait_scale();
    timings.send_acceptance = states.wait_limit(timings.send_acceptance);
    timings.identity_acceptance = states.wait_limit(timings.identity_acceptance);
    auto gateway = std::make_shared<gateway_runtime::GatewayRuntimeState>(timings);
    auto broker = std::make_shared<template_package_broker::TemplatePackageBrokerState>();
    gateway_runtime::GatewayControlHandlers handlers;
    template_package_broker::install_template_control_handlers(handlers);
    template_package_broker::install_connector_verification_handlers(handlers);
    template_package_broker::connectors::connector_checks::install_connector_check_handlers(handlers);
    template_package_broker::execution::install_template_execution_handlers(handlers,
        { .broker = broker,
            .time_limit = states.wait_limit(template_package_broker::execution::EXECUTION_TIME_LIMIT),
            .control_reply_limit = states.wait_limit(template_package_broker::TEMPLATE_CONTROL_REPLY_LIMIT) });
    template_package_broker::install_skill_control_handlers(handlers);
    gateway->set_control_handlers(std::move(handlers));
    template_package_broker::link_template_gateway(
        gateway, states.wait_limit(template_package_broker::TEMPLATE_CONTROL_REPLY_LIMIT));
    states.manage(std::move(gateway));
    states.manage(std::make_shared<screenshot_capture::ScreenshotCaptureManager>(desktop_capture_facility()));
    states.manage(std::make_shared<auth_corvenath::TemplateUploadCancellationRegistry>());
    states.manage(std::make_shared<knowledge_object_storage::KnowledgeUploadCancellationRegistry>());
    states.manage(std::move(broker));
}

} // namespace app_run
