// JSON text made once, for values so large that serialising them again for each reader (the caller's answer, the
// page's event) would hold several copies at once; and the writers that put it out as it is. Any thread.
#pragma once

#include "support/json.h"

#include <cstddef>
#include <cstdint>
#include <memory>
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

    // `size` bytes of this text from `offset`, sharing it: a value written inside a larger text (a reply's data
    // inside its frame's event) is then one text for both. The part must be a JSON text itself.
    [[nodiscard]] ReadyJson part(std::size_t offset, std::size_t size) const
    {
        ReadyJson part = *this;
        part.m_text = m_text.substr(offset, size);
        return part;
    }

    // The same text is the same answer, wherever it is held.
    friend bool operator==(ReadyJson const& left, ReadyJson const& right) { return left.text() == right.text(); }

private:
    template <class Bytes>
    explicit ReadyJson(std::shared_ptr<Bytes const> held)
        : m_text(reinterpret_cast<char const*>(held->data()), held->size()), m_held(std::move(held))
    {
    }

    std::string_view m_text; // into m_held, which copies share
    std::shared_ptr<void const> m_held;
};

// What goes out to a reader (a command's caller, a page): an insertion-ordered value, or its text made already.
// Every writer handles both.
using ReadyOrValue = std::variant<OrderedJson, ReadyJson>;

namespace ready_json {

// `value` serialised as the answer and event writers serialise (compact, invalid UTF-8 replaced). Each call counts
// once in serialisations().
[[nodiscard]] ReadyJson ready_json_of(Json const& value);

// `text`, made elsewhere exactly as ready_json_of would have made it from the value it stands for; counts once in
// serialisations() like a text ready_json_of makes.
[[nodiscard]] ReadyJson ready_json_made(std::vector<std::uint8_t> text);

// How many texts ready_json_of and ready_json_made have made in this process, so a test can tell a value was
// serialised once.
[[nodiscard]] std::uint64_t serialisations();

// `value` written as ready_json_of writes it, into a string.
[[nodiscard]] std::string dump_json(OrderedJson const& value);

// The value as an insertion-ordered one, keys in the order the sorted value has them, its texts moved rather than
// copied.
[[nodiscard]] OrderedJson take_ordered(Json&& value);

// Data read as a value or as its text, as an answer: the text as it is, the value moved into its ordered form.
[[nodiscard]] ReadyOrValue take_answer(std::variant<Json, ReadyJson>&& data);

} // namespace ready_json
