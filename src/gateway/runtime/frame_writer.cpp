#include "gateway/runtime/frame_writer.h"

#include <charconv>
#include <cstdint>

namespace gateway_runtime {

namespace {

// Deeper values go to the general serialiser.
constexpr int MAX_DEPTH = 256;

// The length of the well-formed UTF-8 sequence at `p` (no overlong forms, no surrogates, at most U+10FFFF), or 0.
std::size_t utf8_length(unsigned char const* p, unsigned char const* end)
{
    unsigned char const lead = p[0];
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (std::size_t(end - p) < length || p[1] < low || p[1] > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    }
    return length;
}

bool write_string(std::string const& text, std::string& out)
{
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    auto const* p = reinterpret_cast<unsigned char const*>(text.data());
    auto const* const end = p + text.size();
    while (p != end) {
        auto const* run = p;
        while (p != end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\')
            ++p;
        out.append(reinterpret_cast<char const*>(run), std::size_t(p - run));
        if (p == end)
            break;
        unsigned char const c = *p;
        if (c >= 0x80) {
            auto const length = utf8_length(p, end);
            if (length == 0)
                return false;
            out.append(reinterpret_cast<char const*>(p), length);
            p += length;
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
    if (depth > MAX_DEPTH)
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
