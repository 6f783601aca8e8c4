/*
 * Reads a JSON object or array into a LogInput and makes views of the result. Both forms run
 * through one field table, whose order gives the array positions and the index that store works
 * with. Whether the caller passed the Json as an rvalue is carried through the templates, so that
 * field values are moved out of it or copied. The views borrow from the LogInput, which must
 * outlive them unchanged.
 */
#include "logging/log_input.h"
#include "logging/log_input_fields.h"

#include "support/argument_errors.h"
#include "support/str_cat.h"

#include <array>
#include <type_traits>
#include <utility>

namespace logging {

namespace {

enum class FieldKind { OptionalText, RequiredText, Data };

struct Field {
    std::string_view key;
    FieldKind kind;
};

// In declaration order, which is also the positional order of the array form.
constexpr std::array<Field, 15> FIELDS = {{
    {"level", FieldKind::OptionalText},
    {"source", FieldKind::RequiredText},
    {"component", FieldKind::OptionalText},
    {"event", FieldKind::RequiredText},
    {"message", FieldKind::OptionalText},
    {"category", FieldKind::OptionalText},
    {"outcome", FieldKind::OptionalText},
    {"traceId", FieldKind::OptionalText},
    {"sessionId", FieldKind::OptionalText},
    {"requestId", FieldKind::OptionalText},
    {"mode", FieldKind::OptionalText},
    {"workspace", FieldKind::OptionalText},
    {"actor", FieldKind::OptionalText},
    {"target", FieldKind::OptionalText},
    {"data", FieldKind::Data},
}};

constexpr std::string_view RECORD_NAME = "struct LogInput";

// store passes an index of this table to optional_log_input_text, so the build stops when the
// order or length differs from the shared keys.
static_assert([] {
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
        if (FIELDS[i].key != LOG_INPUT_KEYS[i])
            return false;
    }
    return FIELDS.size() == LOG_INPUT_KEYS.size();
}(), "the field table follows the shared positional order");

template <class Value>
std::string take_text(Value&& value)
{
    // A const rvalue cannot give up its string, so it takes the copying branch. The value must
    // already be known to be a string.
    if constexpr (std::is_rvalue_reference_v<Value&&> && !std::is_const_v<std::remove_reference_t<Value>>)
        return std::move(value.template get_ref<std::string&>());
    else
        return value.template get<std::string>();
}

// Stores one present field. `value` is moved from when the caller owns it.
template <class Value>
std::expected<void, std::string> store(LogInput& input, std::size_t index, Value&& value)
{
    switch (FIELDS[index].kind) {
    case FieldKind::Data:
        // Null counts as absent: input.data stays empty, and view_of then gives a null pointer.
        if (!value.is_null())
            input.data = std::forward<Value>(value);
        return {};
    case FieldKind::OptionalText:
        if (value.is_null())
            return {};
        if (!value.is_string())
            return std::unexpected(argument_errors::invalid_type(value, "a string"));
        *optional_log_input_text(input, index) = take_text(std::forward<Value>(value));
        return {};
    case FieldKind::RequiredText:
        // Null is refused here, unlike for optional text. The required fields sit at index 1
        // (source) and 3 (event), so testing for 1 tells them apart.
        if (!value.is_string())
            return std::unexpected(argument_errors::invalid_type(value, "a string"));
        (index == 1 ? input.source : input.event) = take_text(std::forward<Value>(value));
        return {};
    }
    // Each kind returns above; a new FieldKind without its own case would make this undefined
    // behaviour.
    std::unreachable();
}

// Moves the element out when the whole container was handed over, copies it otherwise.
template <class Container, class Element>
std::expected<void, std::string> forward_store(LogInput& input, std::size_t index, Element& element)
{
    // The element is a named reference and so an lvalue in either case; the type deduced for the
    // container decides. It is plain Json for an rvalue and a reference for an lvalue.
    if constexpr (std::is_rvalue_reference_v<Container&&>)
        return store(input, index, std::move(element));
    else
        return store(input, index, element);
}

// Walks the table, not the object, so unknown keys are ignored and errors come in table order. A
// wrong type is reported before a missing field: {"source": 5} complains of the number, not of the
// absent event.
template <class Object>
std::expected<LogInput, std::string> read_object(Object&& object)
{
    LogInput input;
    // Kept apart from the stored text, because an empty string is a valid source or event and must
    // not read as missing.
    std::array<bool, FIELDS.size()> present{};
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
        auto found = object.find(FIELDS[i].key);
        if (found == object.end())
            continue;
        present[i] = true;
        auto stored = forward_store<Object>(input, i, *found);
        if (!stored)
            return std::unexpected(std::move(stored.error()));
    }
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
        if (FIELDS[i].kind == FieldKind::RequiredText && !present[i])
            return std::unexpected(argument_errors::missing_field(FIELDS[i].key));
    }
    return input;
}

template <class Array>
std::expected<LogInput, std::string> read_array(Array&& array)
{
    // Unlike unknown keys in an object, surplus elements are an error: 16 are refused even when
    // the last is null.
    if (array.size() > FIELDS.size())
        return std::unexpected(str_cat("invalid length ", array.size(), ", expected fewer elements in array"));
    LogInput input;
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
        // Trailing optional fields may be left off. As event is at index 3, four elements are
        // enough, while an array of two passes source and fails at event.
        if (i >= array.size()) {
            if (FIELDS[i].kind == FieldKind::RequiredText)
                return std::unexpected(
                    str_cat("invalid length ", array.size(), ", expected ", RECORD_NAME, " with 15 elements"));
            continue;
        }
        auto stored = forward_store<Array>(input, i, array[i]);
        if (!stored)
            return std::unexpected(std::move(stored.error()));
    }
    return input;
}

} // namespace

std::expected<LogInput, std::string> read_log_input(Json const& value)
{
    if (value.is_object())
        return read_object(value);
    if (value.is_array())
        return read_array(value);
    return std::unexpected(argument_errors::invalid_type(value, RECORD_NAME));
}

// Fields stored before an error have already been moved out, so the caller must not count on the
// value's contents after a failure either.
std::expected<LogInput, std::string> read_log_input(Json&& value)
{
    if (value.is_object())
        return read_object(std::move(value));
    if (value.is_array())
        return read_array(std::move(value));
    return std::unexpected(argument_errors::invalid_type(value, RECORD_NAME));
}

static std::optional<std::string_view> view(std::optional<std::string> const& text)
{
    // Keeps an absent field distinct from one that is present but empty.
    if (!text)
        return std::nullopt;
    return std::string_view(*text);
}

LogInputView view_of(LogInput const& input)
{
    return LogInputView{
        .level = view(input.level),
        .source = input.source,
        .component = view(input.component),
        .event = input.event,
        .message = view(input.message),
        .category = view(input.category),
        .outcome = view(input.outcome),
        .trace_id = view(input.trace_id),
        .session_id = view(input.session_id),
        .request_id = view(input.request_id),
        .mode = view(input.mode),
        .workspace = view(input.workspace),
        .actor = view(input.actor),
        .target = view(input.target),
        .data = input.data ? &*input.data : nullptr,
    };
}

// The views point into the elements of the span, not into copies. Moving or reallocating those
// elements leaves the views dangling, as short strings may be stored inside the element itself.
std::vector<LogInputView> views_of(std::span<LogInput const> inputs)
{
    std::vector<LogInputView> views;
    views.reserve(inputs.size());
    for (auto const& input : inputs)
        views.push_back(view_of(input));
    return views;
}

} // namespace logging
