// JSON text made once and carried inside a JSON value, for values so large that serialising them again for each
// reader (the caller's answer, the page's event) would hold several copies at once. The text travels as a binary
// value of its own subtype; the writers here put it out as it is, anywhere in a document. Any thread.
#pragma once

#include "support/json.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// JSON text made once, a type of its own so that no writer can take it for a value: an answer that is one holds
// this rather than a JSON value. Copies share the one text. Any thread.
class ReadyJson {
public:
    // `text` must be valid JSON already, made as the answer writers would make it from the value it stands for.
    explicit ReadyJson(std::vector<std::uint8_t> text)
        : ReadyJson(std::make_shared<std::vector<std::uint8_t> const>(std::move(text)))
    {
    }
    // The same for a text written in place: a string grows without clearing its room first, which for a text
    // of tens of megabytes is a pass over all of it.
    explicit ReadyJson(std::string text) : ReadyJson(std::make_shared<std::string const>(std::move(text))) {}

    [[nodiscard]] std::string_view text() const { return m_text; }

private:
    template <class Bytes>
    explicit ReadyJson(std::shared_ptr<Bytes const> held)
        : m_text(reinterpret_cast<char const*>(held->data()), held->size()), m_held(std::move(held))
    {
    }

    std::string_view m_text; // into m_held, which copies share
    std::shared_ptr<void const> m_held;
};

inline constexpr std::uint64_t READY_JSON_TEXT_SUBTYPE = 0x4A;

// The text of a value made by ready_json_of or ready_json_made; nothing for any other value.
template <class Value>
std::optional<std::string_view> ready_json_text(Value const& value)
{
    if (!value.is_binary())
        return std::nullopt;
    auto const& bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != READY_JSON_TEXT_SUBTYPE)
        return std::nullopt;
    return std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size());
}

namespace ready_json {

// `value` serialised as the answer and event writers serialise (compact, invalid UTF-8 replaced), as a ready
// text value. Each call counts once in serialisations().
[[nodiscard]] Json ready_json_of(Json const& value);

// `text`, made elsewhere exactly as ready_json_of would have made it from the value it stands for, as a ready
// text value; counts once in serialisations() like a text ready_json_of makes.
[[nodiscard]] Json ready_json_made(std::vector<std::uint8_t> text);

// How many texts ready_json_of and ready_json_made have made in this process, so a test can tell a value was
// serialised once.
[[nodiscard]] std::uint64_t serialisations();

// Writes `value` compact, invalid UTF-8 replaced, with every ready text put out as it is. The text arrives in
// pieces; a ready text is handed over as a view of its own bytes, never copied.
void write_json(OrderedJson const& value, std::function<void(std::string_view)> const& out);
// The same as one string.
[[nodiscard]] std::string dump_json(OrderedJson const& value);

// The binary value moved out of `value` (left an empty binary), with its subtype: a ready text handed on.
[[nodiscard]] Json take_binary(OrderedJson& value);

// The value as an insertion-ordered one, keys in the order the sorted value has them, its texts and binaries
// moved rather than copied.
[[nodiscard]] OrderedJson take_ordered(Json&& value);

// The Gateway's data as an answer: its ready text when it is one (moved, not copied), else the value.
[[nodiscard]] std::variant<OrderedJson, ReadyJson> take_answer(Json&& value);

} // namespace ready_json
