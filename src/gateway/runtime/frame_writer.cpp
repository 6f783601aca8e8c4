/*
 * Writes a JSON value in two walks over it: the first only checks, the second writes without
 * checking again and therefore relies on the first having passed. While writing, the text so far
 * is handed out at member and item boundaries once enough has been added. The combined function
 * makes the check itself and falls back to the general serialiser.
 */
#include "gateway/runtime/frame_writer.h"

#include "gateway/runtime/json_text_output.h"
#include "support/utf8.h"

namespace gateway_runtime {

namespace {

// Deeper values go to the general serialiser.
constexpr int MAX_WRITE_DEPTH = 256;

bool takes_value(Json const& value, int depth)
{
    // The outermost value has depth 0, so a number inside 256 nested arrays is at depth 256 and
    // still taken; inside 257 arrays it is refused. This also bounds the recursion of the writer,
    // which counts no depth itself.
    if (depth > MAX_WRITE_DEPTH)
        return false;
    switch (value.type()) {
    case Json::value_t::object:
        for (auto const& [key, member] : value.get_ref<Json::object_t const&>()) {
            if (!utf8::is_valid(key) || !takes_value(member, depth + 1))
                return false;
        }
        return true;
    case Json::value_t::array:
        for (auto const& item : value.get_ref<Json::array_t const&>()) {
            if (!takes_value(item, depth + 1))
                return false;
        }
        return true;
    case Json::value_t::string:
        return utf8::is_valid(value.get_ref<std::string const&>());
    case Json::value_t::binary:
    case Json::value_t::discarded:
        return false;
    case Json::value_t::boolean:
    case Json::value_t::null:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
    case Json::value_t::number_float:
        return true;
    }
    return false;
}

using TextOutput = JsonTextOutput<std::string>;

// Writes a value frame_writer_takes; texts are not checked again.
class FrameWriter {
public:
    FrameWriter(TextOutput& out, std::function<void(std::string_view)> const& on_piece)
        : m_out(out), m_numbers(out), m_on_piece(on_piece)
    {
    }

    void write_value(Json const& value)
    {
        switch (value.type()) {
        case Json::value_t::object:
            return write_object(value.get_ref<Json::object_t const&>());
        case Json::value_t::array:
            return write_array(value.get_ref<Json::array_t const&>());
        case Json::value_t::string:
            return append_json_string(value.get_ref<std::string const&>(), m_out);
        case Json::value_t::boolean:
            return m_out.append(value.get<bool>() ? std::string_view("true") : std::string_view("false"));
        case Json::value_t::null:
            return m_out.append(std::string_view("null"));
        case Json::value_t::number_unsigned:
        case Json::value_t::number_integer:
        case Json::value_t::number_float:
            return m_numbers.write(value);
        case Json::value_t::binary:
        case Json::value_t::discarded:
            // Not reached for a value that passed `takes_value`, which refuses both kinds.
            return;
        }
    }

private:
    void write_object(Json::object_t const& members)
    {
        m_out.push_back('{');
        bool first = true;
        for (auto const& [key, member] : members) {
            if (!first)
                m_out.push_back(',');
            first = false;
            append_json_string(key, m_out);
            m_out.push_back(':');
            write_value(member);
            hand_on_piece();
        }
        m_out.push_back('}');
    }

    void write_array(Json::array_t const& items)
    {
        m_out.push_back('[');
        bool first = true;
        for (auto const& item : items) {
            if (!first)
                m_out.push_back(',');
            first = false;
            write_value(item);
            hand_on_piece();
        }
        m_out.push_back(']');
    }

    // Called after each member or item at every nesting level, so a long string goes out as one
    // piece when it is complete. What is written after the last call, the outermost closing
    // bracket included, is only in the returned text.
    void hand_on_piece()
    {
        // With pieces of 65536 bytes, nothing happens at 60000 bytes; a call at 70000 passes all
        // 70000, and the next one comes at 135536 or later.
        if (!m_on_piece || m_out.size() - m_handed < FRAME_PIECE_BYTES)
            return;
        m_handed = m_out.size();
        // The view starts at the first byte again, not at the new part, and is good only during
        // the call, since later writing may move the text.
        m_on_piece(std::string_view(m_out.at(0), m_handed));
    }

    TextOutput& m_out;
    JsonNumberWriter<std::string> m_numbers;
    std::function<void(std::string_view)> const& m_on_piece;
    std::size_t m_handed = 0;
};

} // namespace

bool frame_writer_takes(Json const& frame) { return takes_value(frame, 0); }

std::string write_gateway_frame(Json const& frame, std::function<void(std::string_view)> const& on_piece)
{
    std::string text;
    {
        // The inner block ends the output object before `text` is returned, so whatever its
        // destructor does to the string is done by then.
        TextOutput out(text);
        FrameWriter(out, on_piece).write_value(frame);
    }
    return text;
}

std::string dump_gateway_frame(Json const& frame)
{
    return frame_writer_takes(frame) ? write_gateway_frame(frame) : frame.dump();
}

} // namespace gateway_runtime
