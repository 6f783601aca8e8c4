// Writing a command frame as compact JSON text, fast: frames can carry megabytes of text, which the general
// serialiser escapes a byte at a time. The output is byte for byte what Json::dump() writes; a value it cannot
// write (text that is not UTF-8) is left to Json::dump(), so the error keeps its text. Pure; any thread.
#pragma once

#include "support/json.h"

#include <string>

namespace gateway_runtime {

// Json::dump() of the value, or its exception.
[[nodiscard]] std::string dump_gateway_frame(Json const& frame);

} // namespace gateway_runtime
