#include "knowledge/object_storage/cancellable_send.h"

#include "knowledge/object_storage/endpoint.h"
#include "knowledge/object_storage/upload_operations.h"
#include "runtime/blocking_scope.h"
#include "support/ascii.h"
#include "support/unicode_trim.h"

#include <charconv>
#include <memory>
#include <optional>

namespace knowledge_object_storage {

static constexpr std::uint64_t KNOWLEDGE_REPLY_LIMIT = 104'857'600;

std::expected<net::HttpResponse, CancellableSendError>
send_cancellable(net::HttpClient const& client, net::HttpRequest request, std::optional<CancellationReceiver> const& receiver)
{
    net::SendOptions options;
    if (receiver) {
        options.abandon = std::make_shared<net::AbandonSignal>();
        // A change that came before this line fires at once, so a cancel made before the send still counts.
        receiver->on_change([abandon = options.abandon] { abandon->abandon(); });
    }
    std::expected<net::HttpResponse, net::HttpError> response = std::unexpected(net::HttpError{});
    {
        runtime::BlockingScope waiting;
        response = client.send(std::move(request), options);
    }
    if (response)
        return std::move(*response);
    if (response.error().kind == net::HttpErrorKind::Abandoned)
        return std::unexpected(CancellableSendError{.kind = CancellableSendError::Kind::Cancelled});
    if (response.error().is_timeout())
        return std::unexpected(CancellableSendError{.kind = CancellableSendError::Kind::Timeout});
    return std::unexpected(CancellableSendError{.kind = CancellableSendError::Kind::Network});
}

// The reply's Content-Length when it is one decimal number. With a content coding it counts the coded bytes, which
// a body decodes to at least about as many of.
static std::optional<std::uint64_t> declared_length(net::HttpResponse const& response)
{
    auto const header = response.header("Content-Length");
    if (!header)
        return std::nullopt;
    auto const text = string_utils::trim_white_space(*header);
    std::uint64_t length = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return length;
}

std::expected<std::string, net::HttpError> read_whole_body(net::HttpResponse& response)
{
    // NB: Refused before a byte is read, so a reply that declares more than the bound costs no transfer.
    if (auto const declared = declared_length(response); declared && *declared > KNOWLEDGE_REPLY_LIMIT)
        return std::unexpected(net::HttpError { .kind = net::HttpErrorKind::Body, .timed_out = false,
            .message = "declared Content-Length " + std::to_string(*declared) + " is over the "
                + std::to_string(KNOWLEDGE_REPLY_LIMIT) + "-byte bound",
            .too_large = true });
    runtime::BlockingScope waiting;
    // NB: The object store's replies keep the bound of the knowledge JSON proxy rather than the JSON answers'.
    return response.read_body(KNOWLEDGE_REPLY_LIMIT);
}

std::string cancellable_send_failure(CancellableSendError error, std::string_view prefix)
{
    switch (error.kind) {
    case CancellableSendError::Kind::Cancelled:
        return std::string(UPLOAD_CANCELLED);
    case CancellableSendError::Kind::Timeout:
        return std::string(prefix) + "timeout";
    case CancellableSendError::Kind::Network:
        return std::string(prefix) + "network";
    }
    std::unreachable();
}

std::string trimmed_upper_method(std::string_view method)
{
    return ascii::to_upper(string_utils::trim_white_space(method));
}

} // namespace knowledge_object_storage
