#include "support/strict_json.h"

#include "support/argument_errors.h"
#include "support/str_cat.h"

#include <algorithm>
#include <utility>
#include <limits>
#include <set>
#include <vector>

namespace strict_json {

std::string_view describe(ReadError error)
{
    switch (error) {
    case ReadError::Malformed:
        return "not one JSON value";
    case ReadError::ByteOrderMark:
        return "begins with a byte-order mark";
    case ReadError::DuplicateKey:
        return "repeats a key";
    case ReadError::TooDeep:
        return "nested too deep";
    }
    std::unreachable();
}

std::expected<ShallowRead, ReadError> parse_shallow(std::string_view text, std::size_t max_depth)
{
    // NB: The JSON library skips a leading byte-order mark on its own, so it is refused before parsing.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(ReadError::ByteOrderMark);
    // NB: The JSON library takes a NUL byte for the end of the input and would accept the value before it with
    // anything after it. No JSON text holds a raw NUL (not even inside a string), so one is content after the value.
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(ReadError::Malformed);
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    bool too_deep = false;
    auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        bool const opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        // NB: The depth of an opening event is the number of levels around it; returning false for an opening
        // leaves that value out.
        if (too_deep || (opens && static_cast<std::size_t>(depth) >= max_depth)) {
            too_deep = true;
            return !opens;
        }
        switch (event) {
        case Json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case Json::parse_event_t::key:
            if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
                duplicate = true;
            break;
        case Json::parse_event_t::object_end:
            if (!open_objects.empty())
                open_objects.pop_back();
            break;
        default:
            break;
        }
        return true;
    };
    Json value = Json::parse(text, watch, /*allow_exceptions=*/false);
    if (value.is_discarded())
        return std::unexpected(ReadError::Malformed);
    if (duplicate)
        return std::unexpected(ReadError::DuplicateKey);
    return ShallowRead { .value = std::move(value), .too_deep = too_deep };
}

namespace {

// Builds the value from the library parser's events as its own builder does, noting a key given twice in an object
// (the object keeps the key's last value, as the library's builder does) and, from the first level past the bound
// on, only letting the parser check the syntax: parse_shallow's answers, without a callback and a set of keys per
// event. Each reader then decides what a repeated key or a level too deep makes of the text.
template <class Value>
class ValueBuilder {
public:
    explicit ValueBuilder(std::size_t max_depth) : m_max_depth(max_depth) {}

    bool null() { return scalar(nullptr); }
    bool boolean(bool value) { return scalar(value); }
    bool number_integer(typename Value::number_integer_t value) { return scalar(value); }
    bool number_unsigned(typename Value::number_unsigned_t value) { return scalar(value); }
    bool number_float(typename Value::number_float_t value, typename Value::string_t const&) { return scalar(value); }
    bool string(typename Value::string_t& value) { return scalar(std::move(value)); }
    bool binary(typename Value::binary_t&) { return false; } // never from JSON text
    bool start_object(std::size_t) { return open(Value::object()); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(typename Value::string_t& key)
    {
        if (m_too_deep)
            return true;
        auto [member, added] = m_open.back()->template get_ref<typename Value::object_t&>().emplace(std::move(key), Value());
        m_duplicate = m_duplicate || !added;
        m_member = &member->second;
        return true;
    }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& error)
    {
        m_error = error.what();
        return false;
    }

    bool too_deep() const { return m_too_deep; }
    bool duplicate() const { return m_duplicate; }
    // The library's explanation of the syntax error that ended the parse.
    std::string const& error() const { return m_error; }
    Value take() { return std::move(m_root); }

private:
    // Where the value went: the root, the end of the open array, or the member whose key came last.
    template <class Item>
    Value* store(Item&& item)
    {
        if (m_open.empty()) {
            m_root = Value(std::forward<Item>(item));
            return &m_root;
        }
        Value& parent = *m_open.back();
        if (parent.is_array())
            return &parent.template get_ref<typename Value::array_t&>().emplace_back(std::forward<Item>(item));
        *m_member = Value(std::forward<Item>(item));
        return m_member;
    }
    template <class Item>
    bool scalar(Item&& item)
    {
        if (!m_too_deep)
            (void)store(std::forward<Item>(item));
        return true;
    }
    bool open(Value empty)
    {
        if (m_too_deep || m_open.size() >= m_max_depth) {
            m_too_deep = true;
            return true;
        }
        m_open.push_back(store(std::move(empty)));
        return true;
    }
    bool close()
    {
        if (!m_too_deep)
            m_open.pop_back();
        return true;
    }

    std::size_t m_max_depth;
    Value m_root;
    std::vector<Value*> m_open;
    Value* m_member = nullptr;
    bool m_too_deep = false;
    bool m_duplicate = false;
    std::string m_error;
};

} // namespace

std::expected<Json, ReadError> parse(std::string_view text, std::size_t max_depth)
{
    // NB: Refused before parsing, as parse_shallow refuses them: the library skips the mark and stops at a NUL.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(ReadError::ByteOrderMark);
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(ReadError::Malformed);
    ValueBuilder<Json> builder(max_depth);
    if (!Json::sax_parse(text, &builder))
        return std::unexpected(ReadError::Malformed);
    if (builder.duplicate())
        return std::unexpected(ReadError::DuplicateKey);
    if (builder.too_deep())
        return std::unexpected(ReadError::TooDeep);
    return builder.take();
}

template <class Value>
static std::expected<Value, OutsideReadError> parse_outside_as(std::string_view text)
{
    // NB: The library would take a NUL for the end of the text and accept whatever follows it.
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(OutsideReadError { ReadError::Malformed, "a NUL byte in the text" });
    // NB: A level too deep is the answer even when the text goes wrong after it.
    ValueBuilder<Value> builder(OUTSIDE_MAX_DEPTH);
    bool const read = Value::sax_parse(text, &builder);
    if (builder.too_deep())
        return std::unexpected(OutsideReadError {
            ReadError::TooDeep, str_cat("nested deeper than ", OUTSIDE_MAX_DEPTH, " levels") });
    // A syntax error, or a number past the range of doubles, in the library's words.
    if (!read)
        return std::unexpected(OutsideReadError { ReadError::Malformed, builder.error() });
    return builder.take();
}

std::expected<Json, OutsideReadError> parse_outside(std::string_view text) { return parse_outside_as<Json>(text); }

std::expected<OrderedJson, OutsideReadError> parse_outside_ordered(std::string_view text)
{
    return parse_outside_as<OrderedJson>(text);
}

std::expected<std::uint64_t, std::string> read_u64(Json const& value)
{
    // NB: The library reads "-0" as a signed integer and "2.0" or "1e2" as floats; none of them is unsigned.
    if (!value.is_number_unsigned())
        return std::unexpected(argument_errors::invalid_type(value, "u64"));
    return value.get<std::uint64_t>();
}

std::expected<std::uint8_t, std::string> read_u8(Json const& value)
{
    if (!value.is_number_unsigned())
        return std::unexpected(argument_errors::invalid_type(value, "u8"));
    auto const number = value.get<std::uint64_t>();
    if (number > std::numeric_limits<std::uint8_t>::max())
        return std::unexpected(argument_errors::invalid_value(value, "u8"));
    return static_cast<std::uint8_t>(number);
}

std::expected<std::string, std::string> read_text(Json const& value)
{
    if (!value.is_string())
        return std::unexpected(argument_errors::invalid_type(value, "a string"));
    return value.get<std::string>();
}

std::expected<bool, std::string> read_bool(Json const& value)
{
    if (!value.is_boolean())
        return std::unexpected(argument_errors::invalid_type(value, "a boolean"));
    return value.get<bool>();
}

std::expected<Record, std::string> Record::open(
    Json const& value, std::span<std::string_view const> fields, RecordShape shape)
{
    if (value.is_object()) {
        for (auto const& [key, member] : value.items()) {
            if (std::find(fields.begin(), fields.end(), key) == fields.end())
                return std::unexpected(str_cat("unknown field `", key, "`"));
        }
        return Record(value, fields);
    }
    if (value.is_array() && shape == RecordShape::ObjectOrArray) {
        if (value.size() != fields.size())
            return std::unexpected(argument_errors::invalid_length(value.size(), str_cat(fields.size(), " elements")));
        return Record(value, fields);
    }
    return std::unexpected(argument_errors::invalid_type(value, "a record"));
}

Json const* Record::find(std::string_view field) const
{
    if (m_value->is_array()) {
        auto const position = std::find(m_fields.begin(), m_fields.end(), field);
        if (position == m_fields.end())
            return nullptr; // not a declared field, so never present
        return &(*m_value)[static_cast<std::size_t>(position - m_fields.begin())];
    }
    auto const found = m_value->find(field);
    return found == m_value->end() ? nullptr : &*found;
}

std::expected<Json const*, std::string> required_member(Record const& record, std::string_view field)
{
    Json const* member = record.find(field);
    if (!member)
        return std::unexpected(argument_errors::missing_field(field));
    return member;
}

} // namespace strict_json
