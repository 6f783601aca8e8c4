#include "gateway/runtime/frame_writer.h"

#include "gateway/runtime/json_text_output.h"

namespace gateway_runtime {

namespace {

// Deeper values go to the general serialiser.
constexpr int MAX_WRITE_DEPTH = 256;

using TextOutput = JsonTextOutput<std::string>;

class FrameWriter {
public:
    explicit FrameWriter(TextOutput& out) : m_out(out), m_numbers(out) {}

    bool write_value(Json const& value, int depth)
    {
        if (depth > MAX_WRITE_DEPTH)
            return false;
        switch (value.type()) {
        case Json::value_t::object:
            return write_object(value.get_ref<Json::object_t const&>(), depth);
        case Json::value_t::array:
            return write_array(value.get_ref<Json::array_t const&>(), depth);
        case Json::value_t::string:
            return write_json_string(value.get_ref<std::string const&>(), m_out);
        case Json::value_t::boolean:
            m_out.append(value.get<bool>() ? std::string_view("true") : std::string_view("false"));
            return true;
        case Json::value_t::null:
            m_out.append(std::string_view("null"));
            return true;
        case Json::value_t::number_unsigned:
        case Json::value_t::number_integer:
        case Json::value_t::number_float:
            m_numbers.write(value);
            return true;
        case Json::value_t::binary:
        case Json::value_t::discarded:
            return false;
        }
        return false;
    }

private:
    bool write_object(Json::object_t const& members, int depth)
    {
        m_out.push_back('{');
        bool first = true;
        for (auto const& [key, member] : members) {
            if (!first)
                m_out.push_back(',');
            first = false;
            if (!write_json_string(key, m_out))
                return false;
            m_out.push_back(':');
            if (!write_value(member, depth + 1))
                return false;
        }
        m_out.push_back('}');
        return true;
    }

    bool write_array(Json::array_t const& items, int depth)
    {
        m_out.push_back('[');
        bool first = true;
        for (auto const& item : items) {
            if (!first)
                m_out.push_back(',');
            first = false;
            if (!write_value(item, depth + 1))
                return false;
        }
        m_out.push_back(']');
        return true;
    }

    TextOutput& m_out;
    JsonNumberWriter<std::string> m_numbers;
};

} // namespace

std::string dump_gateway_frame(Json const& frame)
{
    std::string text;
    bool written = false;
    {
        TextOutput out(text);
        written = FrameWriter(out).write_value(frame, 0);
    }
    if (written)
        return text;
    return frame.dump();
}

} // namespace gateway_runtime
