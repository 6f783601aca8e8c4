/*
 * Decides whether a payload fits a command's declaration; it converts nothing, so a later typed
 * read relies on these checks. check_arguments walks the declared arguments and sends each payload
 * one through check_payload_argument to check_value, which branches on the declared type and calls
 * itself for list items, object members and record fields. The inner checks return a bare message
 * about the value, and check_payload_argument wraps it with the argument key and command name. No
 * state is kept between calls, and the first error ends the walk.
 */
#include "core/bridge/argument_reader.h"

#include "support/argument_errors.h"

#include "support/str_cat.h"

#include <algorithm>
#include <limits>

namespace argument_reader {

// The returned view points either at a literal or, for a record, into storage, so the caller must
// keep storage alive and unchanged while it uses the view.
static std::string_view expectation(ValueType type, RecordSpec const* record, std::string& storage)
{
    switch (type) {
    case ValueType::Text:
        return "a string";
    case ValueType::Boolean:
        return "a boolean";
    case ValueType::U8:
        return "u8";
    case ValueType::U16:
        return "u16";
    case ValueType::U32:
        return "u32";
    case ValueType::U64:
        return "u64";
    case ValueType::I32:
        return "i32";
    case ValueType::I64:
        return "i64";
    case ValueType::F64:
        return "f64";
    case ValueType::Any:
        return "any valid JSON value";
    case ValueType::Object:
        return "a map";
    case ValueType::List:
        return "a sequence";
    case ValueType::Record:
        storage = str_cat("struct ", record ? record->name : std::string_view("record"));
        return storage;
    }
    std::unreachable();
}

// The lower bound is signed and the upper one unsigned because no single 64-bit type holds both
// the I64 minimum and the U64 maximum.
struct IntegerRange {
    bool is_signed;
    std::int64_t min;
    std::uint64_t max;
};

// The default branch serves I64, the one integer type without its own case; check_value sends only
// integer types here.
static IntegerRange integer_range(ValueType type)
{
    switch (type) {
    case ValueType::U8:
        return {false, 0, std::numeric_limits<std::uint8_t>::max()};
    case ValueType::U16:
        return {false, 0, std::numeric_limits<std::uint16_t>::max()};
    case ValueType::U32:
        return {false, 0, std::numeric_limits<std::uint32_t>::max()};
    case ValueType::U64:
        return {false, 0, std::numeric_limits<std::uint64_t>::max()};
    case ValueType::I32:
        return {true, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
    default:
        return {true, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
    }
}

// Separates a wrong kind from a wrong size. For U8, 3.0 is stored as a floating-point number and
// gives invalid_type, while 300 is an integer above 255 and gives invalid_value.
static std::expected<void, std::string> check_integer(Json const& value, ValueType type, std::string_view expected)
{
    if (!value.is_number_integer())
        return std::unexpected(argument_errors::invalid_type(value, expected));
    auto range = integer_range(type);
    // Unsigned values are compared as uint64 first, since one above the I64 maximum would turn
    // negative if read as int64 and could then pass a signed range.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > range.max)
            return std::unexpected(argument_errors::invalid_value(value, expected));
        return {};
    }
    auto number = value.get<std::int64_t>();
    // The sign is tested before the cast, because a negative number cast to uint64 becomes huge.
    // For I32, -5 is above the minimum and skips the upper test; for U8, -1 is already below the
    // minimum of 0.
    if (number < range.min || (number >= 0 && static_cast<std::uint64_t>(number) > range.max))
        return std::unexpected(argument_errors::invalid_value(value, expected));
    return {};
}

// A null passes for an optional field or one of type Any; elsewhere it goes on to check_value and
// fails there as a wrong type. Absence is handled by the callers, since it needs a different
// message.
static std::expected<void, std::string> check_field(Json const& value, RecordField const& field)
{
    if (value.is_null() && (field.presence == Presence::Optional || field.type == ValueType::Any))
        return {};
    // No record description is passed on, so a field must not be declared as Record or as a list
    // of Record: check_value would dereference the null pointer.
    return check_value(value, field.type, field.element, nullptr);
}

// NB: Log entries may also arrive as an array holding their fields by position; missing trailing
// elements count as absent. No other record of the bridge accepts that form.
static bool accepts_positional_form(RecordSpec const& record) { return record.name == "LogInput"; }

// Matches array elements to fields by index, so the order of fields in the RecordSpec is part of
// the accepted format.
static std::expected<void, std::string> check_positional_record(Json const& value, RecordSpec const& record,
                                                                std::string_view expected)
{
    auto const& fields = record.fields;
    if (value.size() > fields.size())
        return std::unexpected(argument_errors::invalid_length(value.size(), "fewer elements in array"));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // Past the end of the array the loop goes on, to look for a required field that got no
        // element. With three fields and two elements, the call passes if the third field is
        // optional and otherwise reports length 2 against "struct LogInput with 3 elements".
        if (i >= value.size()) {
            if (fields[i].presence == Presence::Optional)
                continue;
            return std::unexpected(argument_errors::invalid_length(
                value.size(), str_cat(expected, " with ", fields.size(), " elements")));
        }
        auto checked = check_field(value[i], fields[i]);
        if (!checked)
            return checked;
    }
    return {};
}

// The loop follows the declared fields, not the members received, so unknown members are ignored
// and the first bad field in declaration order gives the error.
static std::expected<void, std::string> check_record(Json const& value, RecordSpec const& record,
                                                     std::string_view expected)
{
    if (value.is_array() && accepts_positional_form(record))
        return check_positional_record(value, record, expected);
    if (!value.is_object())
        return std::unexpected(argument_errors::invalid_type(value, expected));
    for (auto const& field : record.fields) {
        auto found = value.find(field.name);
        if (found == value.end()) {
            if (field.presence == Presence::Optional)
                continue;
            return std::unexpected(argument_errors::missing_field(field.name));
        }
        auto checked = check_field(*found, field);
        if (!checked)
            return checked;
    }
    return {};
}

// A JSON object; with a declared element type every member value must decode as it (header maps).
static std::expected<void, std::string> check_object(Json const& value, ValueType element, std::string_view expected)
{
    if (!value.is_object())
        return std::unexpected(argument_errors::invalid_type(value, expected));
    if (element == ValueType::Any)
        return {};
    // Iterating a JSON object yields its member values, so a failure does not say which key held
    // the bad value.
    for (auto const& member : value) {
        auto checked = check_value(member, element, ValueType::Any, nullptr);
        if (!checked)
            return checked;
    }
    return {};
}

// The element type matters only for Object and List. The record pointer must be set for Record and
// for a list of Record, because it is dereferenced without a test.
std::expected<void, std::string> check_value(Json const& value, ValueType type, ValueType element,
                                             RecordSpec const* record)
{
    std::string storage;
    auto expected = expectation(type, record, storage);
    switch (type) {
    case ValueType::Any:
        return {};
    case ValueType::Text:
        if (!value.is_string())
            return std::unexpected(argument_errors::invalid_type(value, expected));
        return {};
    case ValueType::Boolean:
        if (!value.is_boolean())
            return std::unexpected(argument_errors::invalid_type(value, expected));
        return {};
    case ValueType::F64:
        // Any JSON number will do here, so 3 is accepted as well as 3.5.
        if (!value.is_number())
            return std::unexpected(argument_errors::invalid_type(value, expected));
        return {};
    case ValueType::Object:
        return check_object(value, element, expected);
    case ValueType::U8:
    case ValueType::U16:
    case ValueType::U32:
    case ValueType::U64:
    case ValueType::I32:
    case ValueType::I64:
        return check_integer(value, type, expected);
    case ValueType::Record:
        return check_record(value, *record, expected);
    case ValueType::List:
        if (!value.is_array())
            return std::unexpected(argument_errors::invalid_type(value, expected));
        for (auto const& item : value) {
            // Only one level of nesting can be declared: an item that is itself a list has its own
            // items checked as Any. The record is handed on for lists of records. The error names
            // the item's expectation, so 300 in a byte list is reported against "u8", not "a
            // sequence".
            auto checked = check_value(item, element, ValueType::Any, record);
            if (!checked)
                return checked;
        }
        return {};
    }
    std::unreachable();
}

static std::expected<void, std::string> check_payload_argument(CommandSpec const& spec, ArgSpec const& arg,
                                                               InvocationPayload const& payload)
{
    // A payload that is not JSON fails here for an optional argument too, as this test comes
    // before presence is looked at.
    auto const* json = std::get_if<Json>(&payload);
    if (!json)
        return std::unexpected(
            argument_errors::invalid_args(arg.key, spec.name, argument_errors::bytes_payload(spec.name, arg.key)));
    Json const* member = nullptr;
    // A JSON payload that is not an object leaves member null, so each of its arguments counts as
    // absent: optional ones pass and required ones are reported as missing.
    if (json->is_object()) {
        auto found = json->find(arg.key);
        if (found != json->end())
            member = &*found;
    }
    // Null equals absent only for optional arguments. A required argument sent as null goes on to
    // check_value, which accepts it for Any and rejects it for the other types.
    if (arg.presence == Presence::Optional && (!member || member->is_null()))
        return {};
    if (!member)
        return std::unexpected(argument_errors::invalid_args(
            arg.key, spec.name, argument_errors::missing_required_key(spec.name, arg.key)));
    auto checked = check_value(*member, arg.type, arg.element, arg.record);
    if (!checked)
        return std::unexpected(argument_errors::invalid_args(arg.key, spec.name, checked.error()));
    // This has to follow check_value: get_ref throws unless the value is a string, so choices may
    // be declared only on a Text argument. The comparison is exact, including case.
    if (!arg.choices.empty() && std::ranges::find(arg.choices, member->get_ref<std::string const&>()) == arg.choices.end())
        return std::unexpected(argument_errors::invalid_args(
            arg.key, spec.name, argument_errors::unknown_variant(member->get_ref<std::string const&>(), arg.choices)));
    return {};
}

// The continue statements move on to the next argument, not just out of the switch. An App
// argument needs no check, and a command without arguments accepts every payload, bytes included.
std::expected<void, std::string> check_arguments(CommandSpec const& spec, InvocationPayload const& payload,
                                                 SharedStates const& states)
{
    for (auto const& arg : spec.args) {
        switch (arg.source) {
        case ArgSource::App:
            continue;
        case ArgSource::State:
            if (!states.contains(arg.state))
                return std::unexpected(
                    str_cat("state `", arg.key, "` for command `", spec.name, "` has not been registered"));
            continue;
        case ArgSource::Payload: {
            auto checked = check_payload_argument(spec, arg, payload);
            if (!checked)
                return checked;
            continue;
        }
        }
    }
    return {};
}

} // namespace argument_reader
