#include "gateway/runtime/frame_writer.h"

#include "support/json_text_scan.h"

#include <charconv>
#include <cstdint>

namespace gateway_runtime {

using namespace json_text;

namespace {

// Deeper values go to the general serialiser.
constexpr int MAX_WRITE_DEPTH = 256;

bool write_string(std::string const& text, std::string& out)
{
    out.reserve(out.size() + text.size() + 2);
    return append_json_string(text, out);
}

bool write_value(Json const& value, std::string& out, int depth)
{
    if (depth > MAX_WRITE_DEPTH)
        return false;
    switch (value.type()) {
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (auto const& [key, member] : value.get_ref<Json::object_t const&>()) {
            if (!first)
                out += ',';
            first = false;
            if (!write_string(key, out))
                return false;
            out += ':';
            if (!write_value(member, out, depth + 1))
                return false;
        }
        out += '}';
        return true;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (auto const& item : value.get_ref<Json::array_t const&>()) {
            if (!first)
                out += ',';
            first = false;
            if (!write_value(item, out, depth + 1))
                return false;
        }
        out += ']';
        return true;
    }
    case Json::value_t::string:
        return write_string(value.get_ref<std::string const&>(), out);
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return true;
    case Json::value_t::null:
        out += "null";
        return true;
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
    case Json::value_t::number_float:
    case Json::value_t::binary:
    case Json::value_t::discarded:
        // Numbers are short; their exact forms are the general serialiser's.
        out += value.dump();
        return true;
    }
    return false;
}

// The length of the value's text when none of its strings needs an escape (numbers counted at their longest), so
// the text is allocated once instead of growing through every size on its way.
std::size_t plain_length(Json const& value, int depth)
{
    if (depth > MAX_WRITE_DEPTH)
        return 0;
    switch (value.type()) {
    case Json::value_t::object: {
        auto const& members = value.get_ref<Json::object_t const&>();
        std::size_t length = 2 + members.size() * 4; // braces; quotes, colon and comma of each member
        for (auto const& [key, member] : members)
            length += key.size() + plain_length(member, depth + 1);
        return length;
    }
    case Json::value_t::array: {
        auto const& items = value.get_ref<Json::array_t const&>();
        std::size_t length = 2 + items.size();
        for (auto const& item : items)
            length += plain_length(item, depth + 1);
        return length;
    }
    case Json::value_t::string:
        return value.get_ref<std::string const&>().size() + 2;
    default:
        return 24;
    }
}

} // namespace

std::string dump_gateway_frame(Json const& frame)
{
    std::string out;
    out.reserve(plain_length(frame, 0));
    if (write_value(frame, out, 0))
        return out;
    return frame.dump();
}

} // namespace gateway_runtime
