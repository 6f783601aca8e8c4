/*
 * Builds the JSON object for a session-query failure; assignment order fixes the key order.
 */
#include "core/command_state/session_query_failure.h"

namespace command_state {

OrderedJson SessionQueryFailure::to_json() const
{
    OrderedJson out = OrderedJson::object();
    out["code"] = code;
    out["message"] = message;
    out["retryable"] = retryable;
    return out;
}

} // namespace command_state
