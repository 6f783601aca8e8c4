// The one result object of a run (`ActuatorResult`) and its one-line form: compact, keys in byte order at every
// depth, UTF-8 written as is. Pure; any thread.
#pragma once

#include "support/json.h"

#include <string>
#include <string_view>

namespace cua_actions {

// {"ok": true} with `data` when given.
[[nodiscard]] Json action_success();
[[nodiscard]] Json action_success(Json data);
// {"error": text, "ok": false}.
[[nodiscard]] Json action_failure(std::string_view error);

// The result as its one line, ending in a line feed.
[[nodiscard]] std::string result_line(Json const& result);

// The same line in three pieces to be written one after another. A screenshot's image (`data.image`), when it
// needs no escaping, is the middle piece as it is: the serialiser would look at each of its millions of bytes
// and copy them twice.
struct ResultLine {
    std::string head;
    std::string image;
    std::string tail;
};
[[nodiscard]] ResultLine result_line_parts(Json result);

} // namespace cua_actions
