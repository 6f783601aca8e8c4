// A JSON value of a Gateway line written straight into the text that the general serialiser writes for the value
// the frame reader would build from it: members in key order (a repeated key's last value), strings and numbers
// written as the serialiser writes them, no white space. A reply whose data its caller and the page's event only
// pass on (a session list of thousands) then never has that data built, serialised and freed. Pure; any thread.
#pragma once

#include "support/json_text_cursor.h"

#include <cstdint>
#include <vector>

namespace gateway_runtime {

using json_text::JsonTextCursor;

// Reads the value at the cursor, nested `depth` levels inside its frame, and appends its text to `out`; false
// (the cursor anywhere, `out` holding a part) for anything the fast frame reader would not take either. Room
// reserved in `out` beforehand is written into without growing it.
[[nodiscard]] bool write_canonical_json(JsonTextCursor& cursor, std::vector<std::uint8_t>& out, int depth);

} // namespace gateway_runtime
