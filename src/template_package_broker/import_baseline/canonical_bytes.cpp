#include "template_package_broker/import_baseline/canonical_bytes.h"

#include "support/utf8.h"
#include "template_package_broker/foundation/package_errors.h"

#include <algorithm>

namespace template_package_broker::import_baseline {

// NB: `Json` keeps object keys in a std::map, whose std::string order compares bytes as unsigned values, which
// is the canonical order; converting into it is the sort. Values are copied, so the recursion is bounded by the
// depth the readers allow.
Json sorted(OrderedJson const& value)
{
    switch (value.type()) {
    case OrderedJson::value_t::object: {
        Json object = Json::object();
        for (auto const& [key, member] : value.items())
            object[key] = sorted(member);
        return object;
    }
    case OrderedJson::value_t::array: {
        Json array = Json::array();
        for (auto const& element : value)
            array.push_back(sorted(element));
        return array;
    }
    default:
        return Json(value);
    }
}

// Whether every key and string is UTF-8: the writer can write nothing else.
static bool canonical_text_is_utf8(Json const& value)
{
    switch (value.type()) {
    case Json::value_t::object:
        for (auto const& [key, member] : value.items()) {
            if (!utf8::is_valid(key) || !canonical_text_is_utf8(member))
                return false;
        }
        return true;
    case Json::value_t::array:
        return std::all_of(value.begin(), value.end(), canonical_text_is_utf8);
    case Json::value_t::string:
        return utf8::is_valid(value.get_ref<std::string const&>());
    default:
        return true;
    }
}

std::expected<std::string, std::string> canonical_bytes(Json const& value)
{
    if (!canonical_text_is_utf8(value))
        return std::unexpected(std::string(IMPORT_BASELINE_INVALID));
    return value.dump();
}

std::expected<std::string, std::string> canonical_bytes(OrderedJson const& value)
{
    return canonical_bytes(sorted(value));
}

} // namespace template_package_broker::import_baseline
