// Reading a usage-service reply body as bytes, streamed under a size limit, with the same network records as the
// text reader: a completion record with the size, or a failure record naming the read stage. Blocks the calling
// thread (inside a runtime::BlockingScope); any thread.
#pragma once

#include "auth/corvenath/http_transport.h"

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

namespace auth_corvenath {

struct ResponseBytesError {
    enum class Kind { TooLarge, Transport };
    Kind kind = Kind::Transport;
    std::string text = {}; // for Transport: "read {label} response failed: {transport error}"
};

// The body, refused as TooLarge as soon as one more piece would take it past `limit` bytes (the pieces read so
// far are dropped at once). A reply that declares a larger Content-Length is refused before any piece is read.
[[nodiscard]] std::expected<std::string, ResponseBytesError>
read_corvenath_response_bytes(CorvenathResponse response, std::string_view label,
                              std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

// The declared Content-Length, when the reply has one that reads as a decimal number.
[[nodiscard]] std::optional<std::uint64_t> declared_content_length(net::HttpResponse const& response);

} // namespace auth_corvenath
