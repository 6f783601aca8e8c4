// The strict JSON reader for text from outside (the page's bridge messages, package and record files), and the
// readers of typed fields and records on top of it. Stricter than the JSON grammar where a loose reading could
// hide a fault: no leading byte-order mark, no key given twice in one object (a repeated key would silently win
// or lose), a caller's bound on nesting (walking a value recurses once per level), and nothing but white space
// after the value. Integers stay integers: a field read as a number takes only a JSON integer without sign or
// fraction. Pure; any thread.
#pragma once

#include "support/json.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace strict_json {

enum class ReadError {
    Malformed,     // not one JSON value, or more than white space after it
    ByteOrderMark, // the text begins with U+FEFF
    DuplicateKey,  // an object, at any depth, gives a key twice
    TooDeep,       // objects and arrays nested past the caller's bound
};

// A short English reason, for error messages.
[[nodiscard]] std::string_view describe(ReadError error);

// One JSON text. The outermost value is level 1, so `max_depth` 1 takes `[1]` and refuses `[[1]]`.
[[nodiscard]] std::expected<Json, ReadError> parse(std::string_view text, std::size_t max_depth);

struct ShallowRead {
    Json value;
    bool too_deep = false; // levels past the bound were left out of `value`
};

// For a reader that must still see the top of a message nested too deep (to address its error answer): the
// levels past the bound are left out of the value instead of failing the read. Their syntax is still checked;
// keys repeated inside them are not looked for.
[[nodiscard]] std::expected<ShallowRead, ReadError> parse_shallow(std::string_view text, std::size_t max_depth);

// The depth bound of the outside reader: no JSON any peer, service or user-editable file sends nests deeper.
inline constexpr std::size_t OUTSIDE_MAX_DEPTH = 512;

struct OutsideReadError {
    ReadError reason;    // Malformed or TooDeep
    std::string message; // the JSON library's own explanation, or why the reader refused the text
};

// The one reader of JSON from outside the program (the Gateway, the services, the actuator's stdin, files a
// user or another program can edit), where the value is used as the JSON library would read it: nested at most
// OUTSIDE_MAX_DEPTH levels (walking, copying and writing a value recurses once per level), no NUL byte, nothing
// but white space after the value. A key given twice keeps its last value and a leading byte-order mark is
// skipped, as the library does, since these readers have always taken them.
[[nodiscard]] std::expected<Json, OutsideReadError> parse_outside(std::string_view text);
// The same, keeping each object's keys in the order the text gives them.
[[nodiscard]] std::expected<OrderedJson, OutsideReadError> parse_outside_ordered(std::string_view text);

// Typed readers of one value. The error texts say what was found and what was expected.
[[nodiscard]] std::expected<std::uint64_t, std::string> read_u64(Json const& value); // "-0", "2.0", "1e2" refused
[[nodiscard]] std::expected<std::uint8_t, std::string> read_u8(Json const& value);   // 0 to 255
[[nodiscard]] std::expected<std::string, std::string> read_text(Json const& value);
[[nodiscard]] std::expected<bool, std::string> read_bool(Json const& value);

enum class RecordShape {
    Object,        // an object whose keys are all declared fields
    ObjectOrArray, // also an array holding every field, in declared order
};

// One record's fields. An object may leave fields out but may hold no key that is not a declared field; an
// array holds every field. Borrows the value and the field list: both must outlive the record.
class Record {
public:
    [[nodiscard]] static std::expected<Record, std::string> open(
        Json const& value, std::span<std::string_view const> fields, RecordShape shape = RecordShape::Object);

    // The field's value, or nullptr when it is absent; a present null is a null value, not an absence.
    [[nodiscard]] Json const* find(std::string_view field) const;

private:
    Record(Json const& value, std::span<std::string_view const> fields)
        : m_value(&value)
        , m_fields(fields)
    {
    }

    Json const* m_value;
    std::span<std::string_view const> m_fields;
};

template <class T>
using ValueReader = std::expected<T, std::string> (*)(Json const&);

// "missing field `NAME`" when absent.
[[nodiscard]] std::expected<Json const*, std::string> required_member(Record const& record, std::string_view field);

template <class T>
[[nodiscard]] std::expected<T, std::string> required_field(
    Record const& record, std::string_view field, ValueReader<T> read)
{
    auto const member = required_member(record, field);
    if (!member)
        return std::unexpected(member.error());
    return read(**member);
}

// Absent gives nothing; a present value must read, so a null is refused wherever null is not the field's type.
template <class T>
[[nodiscard]] std::expected<std::optional<T>, std::string> optional_field(
    Record const& record, std::string_view field, ValueReader<T> read)
{
    Json const* member = record.find(field);
    if (!member)
        return std::optional<T>();
    auto value = read(*member);
    if (!value)
        return std::unexpected(std::move(value.error()));
    return std::optional<T>(std::move(*value));
}

// For records whose writer puts null for an absent value: absent and null both give nothing.
template <class T>
[[nodiscard]] std::expected<std::optional<T>, std::string> nullable_field(
    Record const& record, std::string_view field, ValueReader<T> read)
{
    Json const* member = record.find(field);
    if (!member || member->is_null())
        return std::optional<T>();
    return optional_field(record, field, read);
}

} // namespace strict_json
