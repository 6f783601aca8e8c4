// The failure of a session query as the interface sees it: a dotted machine code, a message for people and
// whether the interface may simply try again. Made by the session-query waiter for its own failures and by the
// Gateway stdout reader from a Gateway error object. A plain value; safe to copy between threads.
#pragma once

#include "support/json.h"

#include <concepts>
#include <string>
#include <string_view>
#include <utility>

namespace command_state {

struct SessionQueryFailure {
    // Copies a borrowed message.
    SessionQueryFailure(std::string_view code_text, std::string_view message_text, bool may_retry)
        : code(code_text), message(message_text), retryable(may_retry)
    {
    }
    // Takes over an owned message. (A template, so a string literal picks the borrowing constructor.)
    template <class Owned>
        requires std::same_as<Owned, std::string>
    SessionQueryFailure(std::string_view code_text, Owned&& message_text, bool may_retry)
        : code(code_text), message(std::move(message_text)), retryable(may_retry)
    {
    }

    // Exactly the keys code, message and retryable, in that order.
    [[nodiscard]] OrderedJson to_json() const;

    friend bool operator==(SessionQueryFailure const&, SessionQueryFailure const&) = default;

    std::string code;
    std::string message;
    bool retryable = false;
};

} // namespace command_state
