/*
 * Collects a usage-service reply body into one string while holding it to a byte limit. A declared
 * length that parses is checked first and can refuse the reply unread. The pieces are then counted
 * as they arrive, because a reply may declare no length or a wrong one. A finished read and a
 * transport failure each leave a log record here; a size refusal leaves none.
 */
#include "auth/corvenath/tovrel_api/response_bytes.h"

#include "runtime/blocking_scope.h"
#include "support/str_cat.h"
#include "support/unicode_trim.h"

#include <charconv>

namespace auth_corvenath {

std::optional<std::uint64_t> declared_content_length(net::HttpResponse const& response)
{
    auto const header = response.header("Content-Length");
    if (!header)
        return std::nullopt;
    auto const text = string_utils::trim_white_space(*header);
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole trimmed text: "12abc" stops at "a", so `end` falls short, and
    // a value past 64 bits sets `error`. Both count as no declared length.
    if (error != std::errc{} || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

std::expected<std::string, ResponseBytesError> read_corvenath_response_bytes(CorvenathResponse response,
                                                                            std::string_view label, std::uint64_t limit)
{
    auto context = std::move(response.log_context);
    if (auto declared = declared_content_length(response.response); declared && *declared > limit)
        return std::unexpected(ResponseBytesError{.kind = ResponseBytesError::Kind::TooLarge});
    std::string bytes;
    // NB: A declared length (within the limit) is taken at its word for the first allocation only, so a large
    // body is not copied again and again as it grows.
    if (auto declared = declared_content_length(response.response))
        bytes.reserve(static_cast<std::size_t>(*declared));
    // Tells our own refusal from a transport failure, so it is tested before the read's result.
    bool too_large = false;
    auto read = [&] {
        runtime::BlockingScope waiting;
        // `bytes` never holds more than `limit`, so the subtraction cannot go below zero. With a
        // limit of 10 and 8 bytes held, a piece of 2 fits and a piece of 3 is refused.
        return response.response.read_body_to([&](std::string_view piece) -> std::expected<void, std::string> {
            // NB: Written so that the sum cannot wrap: the check is against what is left.
            if (piece.size() > limit - bytes.size()) {
                too_large = true;
                std::string().swap(bytes);
                return std::unexpected(std::string("body exceeds the size limit"));
            }
            bytes.append(piece);
            return {};
        });
    }();
    if (too_large)
        return std::unexpected(ResponseBytesError{.kind = ResponseBytesError::Kind::TooLarge});
    if (read) {
        log_response_body_read(context, label, static_cast<std::uint64_t>(bytes.size()));
        return bytes;
    }
    std::string().swap(bytes);
    auto const& error = read.error();
    log_response_body_failure(context, label, error);
    return std::unexpected(ResponseBytesError{.kind = ResponseBytesError::Kind::Transport,
                                              .text = str_cat("read ", label, " response failed: ", error.text())});
}

} // namespace auth_corvenath
