#include "gateway/runtime/events.h"

#include "gateway/runtime/gateway_log.h"
#include "shell/app_handle.h"
#include "support/str_cat.h"

#include <exception>

namespace gateway_runtime {

namespace {

template <class Emit>
void emit_logging_failure(GatewayApp const& app, std::string_view event, Emit const& emit)
{
    if (!app.shell)
        return;
    try {
        emit(*app.shell);
    } catch (std::exception const& error) {
        log_warn(str_cat("failed to emit ", event, ": ", error.what()));
    } catch (...) {
        log_warn(str_cat("failed to emit ", event, ": unknown error"));
    }
}

} // namespace

void emit_gateway_event(GatewayApp const& app, std::string_view event, OrderedJson const& payload)
{
    emit_logging_failure(app, event, [&](shell::AppHandle& shell) { shell.emit_event(event, payload); });
}

void emit_gateway_event(GatewayApp const& app, std::string_view event, ReadyJson const& payload)
{
    emit_logging_failure(app, event, [&](shell::AppHandle& shell) { shell.emit_ready_event(event, payload); });
}

void emit_gateway_data_event(GatewayApp const& app, std::string_view event, std::uint32_t pid, Json const& data)
{
    emit_gateway_event(app, event, OrderedJson{{"status", "ready"}, {"pid", pid}, {"data", data}});
}

} // namespace gateway_runtime
