#include "cua_actions/actuator_result.h"

#include <algorithm>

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

static bool needs_no_escaping(std::string const& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\';
    });
}

ResultLine result_line_parts(Json result)
{
    Json* image = nullptr;
    if (auto data = result.find("data"); data != result.end() && data->is_object()) {
        if (auto found = data->find("image"); found != data->end() && found->is_string())
            image = &*found;
    }
    if (!image || !needs_no_escaping(image->get_ref<std::string const&>()))
        return ResultLine{result_line(result), {}, {}};
    ResultLine line;
    line.image = std::move(image->get_ref<std::string&>());
    *image = "";
    auto whole = result_line(result);
    // NB: Inside a serialised string every quote is escaped, so the key with its empty value is found only as
    // the key itself.
    constexpr std::string_view KEY = R"("image":"")";
    auto const at = whole.find(KEY);
    line.head = whole.substr(0, at + KEY.size() - 1);
    line.tail = whole.substr(at + KEY.size() - 1);
    return line;
}

} // namespace cua_actions
