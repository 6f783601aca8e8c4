// The rules a usage-service request must pass before it leaves the application: which template paths and which
// connector method and path pairs may be asked for, what counts as a connector lineage reference, the time budget
// of a template JSON call, and the upload operation whose cancellation a chunk or asset upload follows. They come
// in as one object, so the calls can be driven with rules that refuse or cancel.
// Implementations keep no state of their own beyond what they are built on; any thread.
#pragma once

#include "knowledge/object_storage/cancellation_signal.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace auth_corvenath {

using UploadCancellation = knowledge_object_storage::CancellationReceiver;

inline constexpr std::string_view TEMPLATE_PUBLISH_CANCELLED = "template_publish_cancelled";

class TovrelRequestRules {
public:
    virtual ~TovrelRequestRules() = default;

    // The path as the caller trimmed it.
    [[nodiscard]] virtual bool template_path_allowed(std::string_view path) const = 0;
    // The trimmed path and the trimmed, upper-cased method.
    [[nodiscard]] virtual bool connector_json_allowed(std::string_view path, std::string_view method) const = 0;
    [[nodiscard]] virtual bool connector_lineage_ref(std::string_view text) const = 0;
    [[nodiscard]] virtual std::chrono::milliseconds template_timeout(std::optional<std::uint64_t> timeout_ms) const = 0;
    // No cancellation for no (or a blank) identifier; else a receiver of the operation's signal, or the text of
    // why the upload may not start ("template_publish_cancelled" for an operation already cancelled).
    [[nodiscard]] virtual std::expected<std::optional<UploadCancellation>, std::string>
    subscribe_upload(std::optional<std::string_view> operation_id) const = 0;
};

// What the commands use until the allow-lists and the upload registry are wired in: any path under
// "/api/tovrel/", GET and POST for connector calls, the lineage syntax, the template time-out rule, and no upload
// operation (an identifier that is given is "template upload operation is unavailable").
[[nodiscard]] TovrelRequestRules const& stand_in_tovrel_request_rules();

// 1 to 256 bytes after trimming; an ASCII letter or digit first, then letters, digits and "-", ".", ":", "_".
[[nodiscard]] bool is_connector_lineage_ref_text(std::string_view text);

// 12 s without a value; otherwise the value held between 1 s and 300 s.
[[nodiscard]] std::chrono::milliseconds clamped_template_timeout(std::optional<std::uint64_t> timeout_ms);

} // namespace auth_corvenath
