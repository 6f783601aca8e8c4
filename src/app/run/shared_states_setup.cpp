#include "app/run/backend.h"

#include "app/root_support/renderer_fs_access.h"

#include "gateway/runtime/runtime_state.h"
#include "knowledge/object_storage/upload_operations.h"
#include "platform/screenshot_capture/capture_state.h"

namespace app_run {

// The desktop's screen and window capture; none yet, so every capture answers that it is unavailable.
static screenshot_capture::CaptureFacilityPtr desktop_capture_facility() { return nullptr; }

void register_shared_states(SharedStates& states)
{
    // States whose subsystems are not built yet are placeholders, so their commands still read
    // and check their arguments before answering that they are not implemented.
    states.manage(std::make_shared<RendererFsAccess>());
    states.manage(std::make_shared<gateway_runtime::GatewayRuntimeState>());
    states.manage(std::make_shared<screenshot_capture::ScreenshotCaptureManager>(desktop_capture_facility()));
    states.manage_placeholder(StateType::TemplateUploadCancellationRegistry);
    states.manage(std::make_shared<knowledge_object_storage::KnowledgeUploadCancellationRegistry>());
    states.manage_placeholder(StateType::TemplatePackageBrokerState);
}

} // namespace app_run
