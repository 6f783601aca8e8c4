// Sends one request of an upload operation, racing its exchange up to the response head against the operation's
// cancellation signal: a cancel, the end of the operation or its second begin abandons the request and drops its
// connection. Reading a body that has begun to arrive is not raced. Blocking (waits inside a
// runtime::BlockingScope); any thread.
#pragma once

#include "net/http_client.h"
#include "support/cancellation_signal.h"

#include <expected>
#include <optional>
#include <string>

namespace knowledge_object_storage {

using cancellation_signal::CancellationReceiver;

struct CancellableSendError {
    enum class Kind { Cancelled, Timeout, Network };
    Kind kind = Kind::Network;
};

[[nodiscard]] std::expected<net::HttpResponse, CancellableSendError>
send_cancellable(net::HttpClient const& client, net::HttpRequest request, std::optional<CancellationReceiver> const& receiver);

// The whole body, read inside a runtime::BlockingScope; a body past the knowledge bound (100 MiB) is a too-large
// error, and one whose declared length is past it is refused before it is read.
[[nodiscard]] std::expected<std::string, net::HttpError> read_whole_body(net::HttpResponse& response);

// `prefix` + "timeout" or "network", or the cancelled text.
[[nodiscard]] std::string cancellable_send_failure(CancellableSendError error, std::string_view prefix);

// The trimmed text with its ASCII letters upper-cased: how every knowledge command reads its method.
[[nodiscard]] std::string trimmed_upper_method(std::string_view method);

} // namespace knowledge_object_storage
