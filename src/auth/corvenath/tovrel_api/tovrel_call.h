// Pieces every usage-service call of this folder shares: the observed run of a call, the reply's payload, the
// method reading and the texts of a refused start. Private to this folder. Any thread; calls block.
#pragma once

#include "auth/corvenath/forwarded_headers.h"
#include "auth/corvenath/session_call.h"

#include <expected>
#include <string>
#include <string_view>

namespace auth_corvenath {

inline constexpr std::string_view EMPTY_TOKEN_TEXT = "Corvenath auth token is empty";

// run_corvenath_call, with the call shown to the call observer first.
[[nodiscard]] std::expected<CorvenathReply, std::string> run_observed_tovrel_call(CorvenathCall& call);

// The observed call's reply body when the service accepted it; else the transport's own text, or the reply's error
// under `error_label` (corvenath_reply_error).
[[nodiscard]] std::expected<OrderedJson, std::string> run_checked_tovrel_call(CorvenathCall& call,
                                                                              std::string_view error_label);

// The reply's "data" member when it is an object that has one (whatever it holds), else the whole reply.
[[nodiscard]] Json tovrel_payload(OrderedJson const& reply);

// The trimmed method, upper-cased by the full Unicode mapping.
[[nodiscard]] std::string tovrel_upper_method(std::string_view method);
// Whether the text is an HTTP method token.
[[nodiscard]] bool is_tovrel_http_method(std::string_view method);

} // namespace auth_corvenath
