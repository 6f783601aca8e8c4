#include "gateway/runtime/frame_router.h"

#include "gateway/runtime/events.h"

namespace gateway_runtime {

void route_gateway_frame(GatewayApp const& app, std::uint32_t pid, Json frame)
{
    emit_gateway_event(app, "gateway:frame", Json{{"pid", pid}, {"frame", std::move(frame)}});
}

} // namespace gateway_runtime
