// A GET whose 2xx body is taken as bytes rather than JSON (template bytes, package archives): endpoint record,
// pooled client, bearer token and allowed headers, the attempt loop, and the error text of a reply outside 2xx.
// Private to this folder. Blocks the calling thread; any thread.
#pragma once

#include "auth/corvenath/forwarded_headers.h"
#include "auth/corvenath/http_transport.h"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace auth_corvenath {

struct RawGet {
    net::Url endpoint;
    std::string bearer_token;
    std::optional<ForwardedHeaders> const& headers;
    std::optional<std::string> execution_id;
    std::chrono::milliseconds budget;
    std::string_view log_event;    // nothing: no endpoint record
    std::string_view log_message;
    std::string_view client_failure; // "build Tovrel … client failed"
    std::string_view action;
    std::string_view request_label;  // sending and the status error
    std::string_view error_reading_label;
    std::string_view accept = {}; // nothing: no Accept header
};

// The 2xx response with its body unread; any failure, or a reply outside 2xx, as its text.
[[nodiscard]] std::expected<CorvenathResponse, std::string> send_raw_get(RawGet const& get);

} // namespace auth_corvenath
