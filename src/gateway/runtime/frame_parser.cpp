#include "gateway/runtime/frame_parser.h"

#include "gateway/runtime/canonical_json_text.h"
#include "support/json_text_cursor.h"
#include "support/ready_json.h"
#include "support/strict_json.h"
#include "support/utf8.h"

#include <cstdint>
#include <string>
#include <vector>

namespace gateway_runtime {

using namespace json_text;

namespace {

// Where a value lies in its frame, as far as the routing of a reply cares.
enum class Place { Root, Payload, Elsewhere };

class FastReader {
public:
    // NB: The whole text is checked as UTF-8 once, so the cursor's reads need not check each run of it.
    FastReader(std::string_view text, ReadyDataWanted const* ready_data)
        : m_well_formed(utf8::is_valid(text)), m_cursor(text), m_ready_data(ready_data)
    {
    }

    std::optional<Json> document()
    {
        if (!m_well_formed)
            return std::nullopt;
        m_cursor.skip_space();
        Json value;
        if (!read_value(value, 0, Place::Root))
            return std::nullopt;
        m_cursor.skip_space();
        if (!m_cursor.at_end())
            return std::nullopt;
        return value;
    }

    // The ready text of the frame's `payload.data`, when the data that stands in the frame read in the end was
    // read as one (the frame holds null in its place).
    [[nodiscard]] std::optional<ReadyJson> take_ready_data() { return std::move(m_ready_data_text); }

private:
    // Reads the members of an object at `depth` one by one into `take(key, depth of the member)`.
    template <class Take>
    bool read_members(int depth, Take const& take)
    {
        if (depth > MAX_FAST_PARSE_DEPTH || !m_cursor.take('{'))
            return false;
        m_cursor.skip_space();
        if (m_cursor.take('}'))
            return true;
        for (;;) {
            m_cursor.skip_space();
            std::string key;
            if (m_cursor.at_end() || m_cursor.peek() != '"' || !m_cursor.read_string(key))
                return false;
            m_cursor.skip_space();
            if (!m_cursor.take(':'))
                return false;
            m_cursor.skip_space();
            if (!take(key, depth + 1))
                return false;
            m_cursor.skip_space();
            if (m_cursor.at_end())
                return false;
            if (m_cursor.take('}'))
                return true;
            if (!m_cursor.take(','))
                return false;
        }
    }

    bool read_value(Json& out, int depth, Place place)
    {
        if (m_cursor.at_end() || depth > MAX_FAST_PARSE_DEPTH)
            return false;
        switch (m_cursor.peek()) {
        case '{':
            return read_object(out, depth, place);
        case '[':
            return read_array(out, depth);
        case '"': {
            std::string text;
            if (!m_cursor.read_string(text))
                return false;
            out = std::move(text);
            return true;
        }
        case 't':
            out = true;
            return m_cursor.literal("true");
        case 'f':
            out = false;
            return m_cursor.literal("false");
        case 'n':
            out = nullptr;
            return m_cursor.literal("null");
        default:
            return m_cursor.read_number(out);
        }
    }

    bool read_object(Json& out, int depth, Place place)
    {
        out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        return read_members(depth, [&](std::string& key, int) {
            return read_member(members, std::move(key), depth, place);
        });
    }

    // NB: A repeated key keeps its last value, as the general parser does.
    bool read_member(Json::object_t& members, std::string key, int depth, Place place)
    {
        enum class Role { None, Type, CommandId, Ok, Data };
        Role const role = place == Place::Root    ? (key == "type"        ? Role::Type
                                                     : key == "commandId" ? Role::CommandId
                                                                          : Role::None)
                          : place == Place::Payload ? (key == "ok" ? Role::Ok : key == "data" ? Role::Data : Role::None)
                                                    : Role::None;
        Place const inner = place == Place::Root && key == "payload" ? Place::Payload : Place::Elsewhere;
        // NB: A payload or its data given again replaces what was read before, a ready text among it: the text
        // read last must be the one of the data that stands.
        if (inner == Place::Payload) {
            m_ok = nullptr;
            m_ready_data_text.reset();
        }
        Json& member = members[std::move(key)];
        if (role == Role::Data) {
            m_ready_data_text.reset();
            if (wants_ready_data())
                return read_ready_data(member, depth + 1);
        }
        if (!read_value(member, depth + 1, inner))
            return false;
        if (role == Role::Type)
            m_type = &member;
        else if (role == Role::CommandId)
            m_command_id = &member;
        else if (role == Role::Ok)
            m_ok = &member;
        return true;
    }

    bool read_array(Json& out, int depth)
    {
        (void)m_cursor.take('[');
        out = Json::array();
        auto& items = out.get_ref<Json::array_t&>();
        m_cursor.skip_space();
        if (m_cursor.take(']'))
            return true;
        for (;;) {
            m_cursor.skip_space();
            if (!read_value(items.emplace_back(), depth + 1, Place::Elsewhere))
                return false;
            m_cursor.skip_space();
            if (m_cursor.at_end())
                return false;
            if (m_cursor.take(']'))
                return true;
            if (!m_cursor.take(','))
                return false;
        }
    }

    // NB: A `payload.ok` that comes after the data is looked at once the frame is read (settle_ready_data).
    bool wants_ready_data() const
    {
        if (!m_ready_data || !*m_ready_data || !m_type || !m_type->is_string() || !m_command_id ||
            !m_command_id->is_string())
            return false;
        if (m_ok && !(m_ok->is_boolean() && m_ok->get<bool>()))
            return false;
        return (*m_ready_data)(ReplyHead{.type = m_type->get_ref<std::string const&>(),
                                         .command_id = m_command_id->get_ref<std::string const&>()});
    }

    bool read_ready_data(Json& out, int depth)
    {
        std::vector<std::uint8_t> text;
        // NB: The data is most of what is left of the line, and its text is seldom longer than it.
        text.reserve(m_cursor.remaining() + 64);
        if (!write_canonical_json(m_cursor, text, depth))
            return false;
        out = nullptr;
        m_ready_data_text = ready_json::ready_json_made(std::move(text));
        return true;
    }

    bool m_well_formed;
    JsonTextCursor m_cursor;
    ReadyDataWanted const* m_ready_data;
    // The frame's routing members read so far (nodes of the frame's own objects, which stay where they are).
    Json const* m_type = nullptr;
    Json const* m_command_id = nullptr;
    Json const* m_ok = nullptr;
    std::optional<ReadyJson> m_ready_data_text;
};

std::expected<Json, std::string> parse_outside_frame(std::string_view text)
{
    // Serialising and forwarding a value recurses once per level, so a frame nested too deep is refused like
    // any other invalid one.
    auto value = strict_json::parse_outside(text);
    if (!value)
        return std::unexpected(std::move(value.error().message));
    return std::move(*value);
}

std::optional<std::string_view> string_at(Json const& object, char const* key)
{
    auto const found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get_ref<std::string const&>();
}

// The frame's data back as a value, when the frame as read in the end is not one `ready_data` wants it ready for
// (its `payload.ok` not true, or a routing member given again after the data).
void settle_ready_data(ParsedFrame& parsed, ReadyDataWanted const& ready_data)
{
    auto& frame = parsed.frame;
    auto& payload = frame["payload"];
    auto const type = string_at(frame, "type");
    auto const command_id = string_at(frame, "commandId");
    auto const ok = payload.find("ok");
    bool const said_ok = ok != payload.end() && ok->is_boolean() && ok->get<bool>();
    if (said_ok && type && command_id && ready_data(ReplyHead{.type = *type, .command_id = *command_id}))
        return;
    // NB: The text is this reader's own writing of a value it took, so the reader takes it back.
    payload["data"] = FastReader(parsed.ready_data->text(), nullptr).document().value_or(nullptr);
    parsed.ready_data.reset();
}

} // namespace

std::optional<Json> parse_frame_fast(std::string_view text) { return FastReader(text, nullptr).document(); }

std::expected<Json, std::string> parse_gateway_frame(std::string_view text)
{
    if (auto value = parse_frame_fast(text))
        return std::move(*value);
    return parse_outside_frame(text);
}

std::expected<ParsedFrame, std::string> parse_gateway_frame(std::string_view text, ReadyDataWanted const& ready_data)
{
    FastReader reader(text, &ready_data);
    if (auto value = reader.document()) {
        ParsedFrame parsed{.frame = std::move(*value), .ready_data = reader.take_ready_data()};
        if (parsed.ready_data)
            settle_ready_data(parsed, ready_data);
        return parsed;
    }
    auto value = parse_outside_frame(text);
    if (!value)
        return std::unexpected(std::move(value.error()));
    return ParsedFrame{.frame = std::move(*value), .ready_data = std::nullopt};
}

} // namespace gateway_runtime
