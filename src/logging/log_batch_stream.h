// The streamed reader of append_logs' arguments, {"entries": [ENTRY, ...]}: fills each LogInput straight from the
// events of the request text, the strings moved in and an entry's `data` written as its record text
// (RedactedJsonWriter), so no JSON value is built. It takes the
// object form of an entry with its known fields, each at most once, of the types the argument reader accepts;
// anything else (an entry by position, an unknown or repeated key, a wrong type, a missing `source` or `event`)
// stops it, so the full reader answers as it always has. One per request; any thread.
#pragma once

#include "app/bridge/streamed_arguments.h"

#include <memory>

namespace logging {

[[nodiscard]] std::unique_ptr<StreamedArguments> stream_append_logs_arguments();

} // namespace logging
