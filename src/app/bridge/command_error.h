// The failure answer of a command: a text (most commands) or a structured JSON object
// (session queries, turn sends, screen capture). Answers are insertion-ordered JSON, so a record reaches
// the page with its fields in the order its body wrote them.
#pragma once

#include "support/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class CommandError {
public:
    static CommandError text(std::string message) { return CommandError(OrderedJson(std::move(message))); }
    static CommandError object(OrderedJson value) { return CommandError(std::move(value)); }

    OrderedJson const& value() const { return m_value; }
    bool is_text() const { return m_value.is_string(); }
    // The message of a text failure; empty for a structured one.
    std::string message() const { return is_text() ? m_value.get<std::string>() : std::string(); }

private:
    explicit CommandError(OrderedJson value) : m_value(std::move(value)) {}
    OrderedJson m_value;
};

using CommandResult = std::expected<OrderedJson, CommandError>;

inline std::unexpected<CommandError> command_failure(std::string message)
{
    return std::unexpected(CommandError::text(std::move(message)));
}

// A success answer that is JSON text already and is written as it is, for answers so large that one JSON value
// per item would cost many times their size. The command makes the text valid JSON itself. It travels as a
// binary value of its own subtype, which the answer writers recognise before they treat binary as raw bytes.
inline constexpr std::uint64_t READY_JSON_TEXT_SUBTYPE = 0x4A;

inline OrderedJson ready_json_answer(std::vector<std::uint8_t> text)
{
    return OrderedJson::binary(std::move(text), READY_JSON_TEXT_SUBTYPE);
}

// The text of an answer made by ready_json_answer; nothing for any other value.
inline std::optional<std::string_view> ready_json_text(OrderedJson const& answer)
{
    if (!answer.is_binary())
        return std::nullopt;
    auto const& bytes = answer.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != READY_JSON_TEXT_SUBTYPE)
        return std::nullopt;
    return std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size());
}
