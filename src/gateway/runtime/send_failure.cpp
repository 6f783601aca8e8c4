/*
 * Builds failures with the retry flag fixed by the factory chosen, writes them out as JSON, and
 * moves send codes into the identity namespace.
 */
#include "gateway/runtime/send_failure.h"

#include "support/str_cat.h"

#include <utility>

namespace gateway_runtime::send_acceptance {

GatewaySendFailure GatewaySendFailure::terminal(std::string_view code, std::string message)
{
    return GatewaySendFailure{.code = std::string(code), .message = std::move(message), .retryable = false};
}

GatewaySendFailure GatewaySendFailure::retryable_failure(std::string_view code, std::string message)
{
    return GatewaySendFailure{.code = std::string(code), .message = std::move(message), .retryable = true};
}

OrderedJson GatewaySendFailure::to_json() const
{
    OrderedJson out = OrderedJson::object();
    out["code"] = code;
    out["message"] = message;
    out["retryable"] = retryable;
    return out;
}

GatewaySendFailure as_identity_control_failure(GatewaySendFailure failure)
{
    // A view into the failure's own code, valid only until that member is assigned or the failure
    // moved.
    std::string_view const code = failure.code;
    if (!code.starts_with(SEND_CODE_PREFIX))
        return failure;
    // "runtime-gateway.send.superseded" loses its 21-byte prefix and becomes
    // "runtime-gateway.identity.superseded". The new string is complete before the assignment
    // replaces the text the view reads.
    failure.code = str_cat(IDENTITY_CODE_PREFIX, code.substr(SEND_CODE_PREFIX.size()));
    return failure;
}

} // namespace gateway_runtime::send_acceptance
