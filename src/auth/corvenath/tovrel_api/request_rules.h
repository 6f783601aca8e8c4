// The rules a usage-service request must pass before it leaves the application: which template paths and which
// connector method and path pairs may be asked for, what counts as a connector lineage reference, the time budget
// of a template JSON call, and the upload operation whose cancellation a chunk or asset upload follows. They come
// in as one object, so the calls can be driven with rules that refuse or cancel.
// Implementations keep no state of their own beyond what they are built on; any thread.
#pragma once

#include "support/cancellation_signal.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace auth_corvenath {

using UploadCancellation = cancellation_signal::CancellationReceiver;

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

class TemplateUploadCancellationRegistry;

// The allow-lists of tovrel_allow_lists.h, the template time-out rule and, when a registry is given, its upload
// operations (without one, an identifier that is given is "template upload operation is unavailable"). Borrows
// the registry, which must outlive it.
class TovrelAllowListRules final : public TovrelRequestRules {
public:
    explicit TovrelAllowListRules(TemplateUploadCancellationRegistry* registry = nullptr) : m_registry(registry) {}

    bool template_path_allowed(std::string_view path) const override;
    bool connector_json_allowed(std::string_view path, std::string_view method) const override;
    bool connector_lineage_ref(std::string_view text) const override;
    std::chrono::milliseconds template_timeout(std::optional<std::uint64_t> timeout_ms) const override;
    std::expected<std::optional<UploadCancellation>, std::string>
    subscribe_upload(std::optional<std::string_view> operation_id) const override;

private:
    TemplateUploadCancellationRegistry* m_registry;
};

// The rules without an upload registry, for calls that follow no upload operation.
[[nodiscard]] TovrelRequestRules const& tovrel_allow_list_rules();

} // namespace auth_corvenath
