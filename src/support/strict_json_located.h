// The strict reader's located form, for documents whose errors must say where they are (" at line L column C")
// and whose records are read leniently: unknown keys skipped, a field under a second name, repeated keys kept
// for the record reader to judge. It keeps the strict reader's other rules: no leading byte-order mark, a bound
// on nesting, nothing but white space after the value. Pure; any thread.
#pragma once

#include "support/json.h"

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace strict_json {

// Lines count from 1; the column is the number of bytes read on that line.
struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 0;
};

// MESSAGE " at line L column C"
[[nodiscard]] std::string at_position(std::string_view message, TextPosition position);

// The JSON pointer of member `key` inside the value at `parent`.
[[nodiscard]] std::string child_pointer(std::string_view parent, std::string_view key);

struct RepeatedKey {
    std::string key;
    TextPosition position; // where the repeated value ended
};

// One JSON text with where each of its values ended. A key given twice in one object does not fail the read:
// the later value is kept and the repeat is listed, so that a record reader can refuse it for a declared field
// and skip it for an unknown one.
class LocatedJson {
public:
    [[nodiscard]] Json const& value() const { return m_value; }
    // The value at a JSON pointer ("" is the whole text), or nullptr.
    [[nodiscard]] Json const* find(std::string const& pointer) const;
    // Where the value at `pointer` ended; the text's end when it is not known.
    [[nodiscard]] TextPosition position_of(std::string const& pointer) const;
    // The keys repeated in the object at `pointer`, in the order of the repeats.
    [[nodiscard]] std::span<RepeatedKey const> repeated_keys(std::string const& pointer) const;

private:
    friend class LocatedBuilder;
    Json m_value;
    TextPosition m_end;
    std::unordered_map<std::string, TextPosition> m_positions;
    std::unordered_map<std::string, std::vector<RepeatedKey>> m_repeats;
};

// The text read, or the reason with its position appended (" at line L column C"). Content after the value is
// "trailing characters"; an empty text "EOF while parsing a value".
[[nodiscard]] std::expected<LocatedJson, std::string> parse_located(std::string_view text, std::size_t max_depth);

// One declared field: its key, and optionally a second name under which it may come instead.
struct FieldName {
    std::string_view key;
    std::string_view alias = {};
};

// One object of a located document read as a record: keys that name no field are skipped whatever they hold; a
// field given twice (under either name) is "duplicate field `KEY`". Errors carry the position. Borrows the
// document and the field list: both must outlive the record.
class LenientRecord {
public:
    // `expected` names the record in a type error ("struct LocalReleaseMetadata").
    [[nodiscard]] static std::expected<LenientRecord, std::string> open(LocatedJson const& document, std::string pointer,
                                                                        std::span<FieldName const> fields,
                                                                        std::string_view expected);

    // The field's value by its primary key (or its alias), or nullptr when it is absent.
    [[nodiscard]] Json const* find(std::string_view key) const;
    // The pointer of the field's value, for nested records and positions.
    [[nodiscard]] std::string pointer_of(std::string_view key) const;
    // MESSAGE at the position of the field's value.
    [[nodiscard]] std::string error_at(std::string_view key, std::string_view message) const;

private:
    LenientRecord(LocatedJson const& document, std::string pointer, std::span<FieldName const> fields)
        : m_document(&document)
        , m_pointer(std::move(pointer))
        , m_fields(fields)
    {
    }
    [[nodiscard]] std::string_view present_key(FieldName const& field) const;

    LocatedJson const* m_document;
    std::string m_pointer;
    std::span<FieldName const> m_fields;
};

} // namespace strict_json
