/*
 * Passes the interface's begin, cancel and end of a named upload to the registry's
 * OperationSignals, whose error texts come back unchanged; no checks are made here. The registry's
 * subscribe works on the same object, which is how a cancel given here reaches the requests under
 * way.
 */
#include "auth/corvenath/tovrel_api/template_upload_operations.h"

namespace auth_corvenath {

std::expected<void, std::string> corvenath_tovrel_template_upload_begin(TemplateUploadCancellationRegistry& registry,
                                                                        std::string_view operation_id)
{
    return registry.operations().begin(operation_id);
}

std::expected<void, std::string> corvenath_tovrel_template_upload_cancel(TemplateUploadCancellationRegistry& registry,
                                                                         std::string_view operation_id)
{
    return registry.operations().cancel(operation_id);
}

std::expected<void, std::string> corvenath_tovrel_template_upload_end(TemplateUploadCancellationRegistry& registry,
                                                                      std::string_view operation_id)
{
    return registry.operations().end(operation_id);
}

} // namespace auth_corvenath
