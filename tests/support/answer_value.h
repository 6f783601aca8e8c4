// A command's result with its success answer as a value, for tests of commands that answer values: an answer that
// is a ready text fails the test (and reads as a failure).
#pragma once

#include "core/bridge/command_error.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <utility>
#include <variant>

using ValueResult = std::expected<OrderedJson, CommandError>;

inline ValueResult answer_value(CommandResult result)
{
    if (!result)
        return std::unexpected(std::move(result.error()));
    auto* value = std::get_if<OrderedJson>(&*result);
    if (!value) {
        ADD_FAILURE() << "answered a ready text: " << std::get<ReadyJson>(*result).text().substr(0, 200);
        return std::unexpected(CommandError::text("answered a ready text"));
    }
    return std::move(*value);
}

// The JSON text of a success answer: a value dumped, a ready text as it is.
inline std::string answer_text(CommandAnswer const& answer)
{
    struct Text {
        std::string operator()(OrderedJson const& value) const { return value.dump(); }
        std::string operator()(ReadyJson const& ready) const { return std::string(ready.text()); }
    };
    return std::visit(Text {}, answer);
}
