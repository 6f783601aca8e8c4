// The failure answer of a command: a text (most commands) or a structured JSON object
// (session queries, turn sends, screen capture). Answers are insertion-ordered JSON, so a record reaches
// the page with its fields in the order its body wrote them.
#pragma once

#include "support/json.h"
#include "support/ready_json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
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

// A success answer: a value, or JSON text made once already, for answers so large that one JSON value per item
// would cost many times their size. Every writer of answers handles both.
using CommandAnswer = std::variant<OrderedJson, ReadyJson>;
using CommandResult = std::expected<CommandAnswer, CommandError>;

inline std::unexpected<CommandError> command_failure(std::string message)
{
    return std::unexpected(CommandError::text(std::move(message)));
}

