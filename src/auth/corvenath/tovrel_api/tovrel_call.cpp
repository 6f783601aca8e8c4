/*
 * Layers the handling of a usage-service call: one function reports and runs it, the next turns a
 * refused reply into an error text, and tovrel_payload unwraps an accepted one.
 */
#include "auth/corvenath/tovrel_api/tovrel_call.h"

#include "auth/corvenath/tovrel_api/call_observer.h"
#include "support/unicode.h"
#include "support/unicode_trim.h"

#include <algorithm>

namespace auth_corvenath {

std::expected<CorvenathReply, std::string> run_observed_tovrel_call(CorvenathCall& call)
{
    // Noted before the run, so failing calls are observed too. Retry is shown only for GET and
    // HEAD: a PUT with the flag set is noted as not retried.
    note_tovrel_call({.action = call.action, .budget = call.budget, .follow_redirects = call.follow_redirects,
                      .retry = call.retry && (call.method == "GET" || call.method == "HEAD")});
    return run_corvenath_call(call);
}

std::expected<OrderedJson, std::string> run_checked_tovrel_call(CorvenathCall& call, std::string_view error_label)
{
    auto reply = run_observed_tovrel_call(call);
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    if (!reply->succeeded())
        return std::unexpected(corvenath_reply_error(call, *reply, error_label));
    return std::move(reply->payload);
}

Json tovrel_payload(OrderedJson const& reply)
{
    if (reply.is_object()) {
        // {"data": null} gives null, not the whole reply.
        if (auto data = reply.find("data"); data != reply.end())
            return Json(*data);
    }
    return Json(reply);
}

std::string tovrel_upper_method(std::string_view method)
{
    // Full Unicode upper-casing: "poſt" names POST, and what is not a token afterwards is refused by the caller.
    return unicode::to_upper(string_utils::trim_white_space(method));
}

bool is_tovrel_http_method(std::string_view method)
{
    // all_of is true for empty text, hence the separate test.
    return !method.empty() && std::ranges::all_of(method, net::is_token_char);
}

} // namespace auth_corvenath
