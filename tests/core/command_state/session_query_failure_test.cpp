/*
 * Pins down the JSON record that a session query failure turns into, and checks that the failure
 * keeps its own copy of a message the caller still holds.
 */
#include "core/command_state/session_query_failure.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using command_state::SessionQueryFailure;

TEST(SessionQueryFailure, WritesExactlyCodeMessageRetryableInThatOrder)
{
    SessionQueryFailure failure("runtime-gateway.session_query.timeout",
                                "timed out after 30 seconds waiting for session query response", true);
    // Comparing the dumped text, and not the parsed values, also catches a changed field order or
    // an extra field.
    EXPECT_EQ(failure.to_json().dump(),
              R"({"code":"runtime-gateway.session_query.timeout",)"
              R"("message":"timed out after 30 seconds waiting for session query response","retryable":true})");
}

TEST(SessionQueryFailure, BorrowedAndOwnedMessagesGiveTheSameRecord)
{
    std::string borrowed = "Gateway session query failed";
    SessionQueryFailure copied("gateway.session_query.failed", borrowed, false);
    // Built from a temporary string, the other way of passing a message; both must compare equal.
    SessionQueryFailure taken("gateway.session_query.failed", std::string("Gateway session query failed"), false);
    EXPECT_EQ(borrowed, "Gateway session query failed"); // a borrowed message is copied, never moved from
    EXPECT_EQ(copied, taken);
    EXPECT_FALSE(taken.to_json()["retryable"].get<bool>());
}

} // namespace
