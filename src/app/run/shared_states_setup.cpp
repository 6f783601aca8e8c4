#include "app/run/backend.h"

#include "app/root_support/renderer_fs_access.h"

#include "gateway/runtime/runtime_state.h"
#include "knowledge/object_storage/upload_operations.h"

namespace app_run {

void register_shared_states(SharedStates& states)
{
    // States whose subsystems are not built yet are placeholders, so their commands still read
    // and check their arguments before answering that they are not implemented.
    states.manage(std::make_shared<RendererFsAccess>());
    states.manage(std::make_shared<gateway_runtime::GatewayRuntimeState>());
    states.manage_placeholder(StateType::ScreenshotCaptureManager);
    states.manage_placeholder(StateType::TemplateUploadCancellationRegistry);
    states.manage(std::make_shared<knowledge_object_storage::KnowledgeUploadCancellationRegistry>());
    states.manage_placeholder(StateType::TemplatePackageBrokerState);
}

} // namespace app_run
