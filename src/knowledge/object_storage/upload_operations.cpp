/*
 * Forwards the begin, cancel and end of an upload to the one signal table inside the registry.
 * Requests subscribe through that same table, so a cancel made here reaches those that subscribed
 * under the same identifier. The table's error texts are passed on unchanged.
 */
#include "knowledge/object_storage/upload_operations.h"

namespace knowledge_object_storage {

std::expected<void, std::string> knowledge_upload_operation_begin(KnowledgeUploadCancellationRegistry& registry,
                                                                  std::string_view operation_id)
{
    return registry.operations().begin(operation_id);
}

std::expected<void, std::string> knowledge_upload_operation_cancel(KnowledgeUploadCancellationRegistry& registry,
                                                                   std::string_view operation_id)
{
    return registry.operations().cancel(operation_id);
}

std::expected<void, std::string> knowledge_upload_operation_end(KnowledgeUploadCancellationRegistry& registry,
                                                                std::string_view operation_id)
{
    return registry.operations().end(operation_id);
}

} // namespace knowledge_object_storage
