#include "gateway/runtime/events.h"

#include "gateway/runtime/gateway_log.h"
#include "shell/app_handle.h"
#include "support/str_cat.h"

#include <exception>

namespace gateway_runtime {

void emit_gateway_event(GatewayApp const& app, std::string_view event, OrderedJson const& payload)
{
    if (!app.shell)
        return;
    try {
        app.shell->emit_event(event, payload);
    } catch (std::exception const& error) {
        log_warn(str_cat("failed to emit ", event, ": ", error.what()));
    } catch (...) {
        log_warn(str_cat("failed to emit ", event, ": unknown error"));
    }
}

void emit_gateway_data_event(GatewayApp const& app, std::string_view event, std::uint32_t pid, Json const& data)
{
    emit_gateway_event(app, event, OrderedJson{{"status", "ready"}, {"pid", pid}, {"data", data}});
}

} // namespace gateway_runtime
