#include "cua_actions/actuator_result.h"

namespace cua_actions {

Json action_success() { return Json{{"ok", true}}; }

Json action_success(Json data) { return Json{{"data", std::move(data)}, {"ok", true}}; }

Json action_failure(std::string_view error) { return Json{{"error", error}, {"ok", false}}; }

std::string result_line(Json const& result)
{
    // Json keeps object keys in a std::map, which orders them by bytes; integral floats keep their ".0".
    auto line = result.dump(-1, ' ', false, Json::error_handler_t::replace);
    line.push_back('\n');
    return line;
}

} // namespace cua_actions
