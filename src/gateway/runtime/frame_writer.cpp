#include "gateway/runtime/frame_writer.h"

#include "gateway/runtime/json_text_scan.h"
#include "support/utf8.h"

#include <charconv>
#include <cstdint>

namespace gateway_runtime {

namespace {

// Deeper values go to the general serialiser.
constexpr int MAX_WRITE_DEPTH = 256;

bool write_string(std::string const& text, std::string& out)
{
    static constexpr char HEX[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    auto const* p = reinterpret_cast<unsigned char const*>(text.data());
    auto const* const end = p + text.size();
    while (p != end) {
        auto const* run = p;
        p += plain_json_run(reinterpret_cast<char const*>(p), std::size_t(end - p));
        out.append(reinterpret_cast<char const*>(run), std::size_t(p - run));
        if (p == end)
            break;
        unsigned char const c = *p;
        if (c >= 0x80) {
            auto const sequence =
                utf8::measure_sequence(std::string_view(reinterpret_cast<char const*>(p), std::size_t(end - p)), 0);
            if (!sequence.well_formed)
                return false;
            out.append(reinterpret_cast<char const*>(p), sequence.length);
            p += sequence.length;
            continue;
        }
        ++p;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    out += '"';
    return true;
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

} // namespace

std::string dump_gateway_frame(Json const& frame)
{
    std::string out;
    if (write_value(frame, out, 0))
        return out;
    return frame.dump();
}

} // namespace gateway_runtime
