// The failure answer of a command: a text (most commands) or a structured JSON object
// (session queries, turn sends, screen capture).
#pragma once

#include "support/json.h"

#include <expected>
#include <string>
#include <utility>

class CommandError {
public:
    static CommandError text(std::string message) { return CommandError(Json(std::move(message))); }
    static CommandError object(Json value) { return CommandError(std::move(value)); }

    Json const& value() const { return m_value; }
    bool is_text() const { return m_value.is_string(); }
    // The message of a text failure; empty for a structured one.
    std::string message() const { return is_text() ? m_value.get<std::string>() : std::string(); }

private:
    explicit CommandError(Json value) : m_value(std::move(value)) {}
    Json m_value;
};

using CommandResult = std::expected<Json, CommandError>;

inline std::unexpected<CommandError> command_failure(std::string message)
{
    return std::unexpected(CommandError::text(std::move(message)));
}
