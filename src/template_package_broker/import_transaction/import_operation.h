// The record of one import, `ImportOperation`, with its two JSON forms (the file form of `operation.json` in
// canonical bytes, and the interface form in declaration order), its strict reader and its consistency rules.
// Pure; any thread. Every reading or rule failure is "template.package.import_recovery_required", except an
// identity key that differs from the caller's ("template.package.import_identity_changed").
#pragma once

#include "support/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace template_package_broker::import_transaction {

inline constexpr std::string_view STATE_PREPARED = "prepared";
inline constexpr std::string_view STATE_STAGING = "staging";
inline constexpr std::string_view STATE_READY = "ready";
inline constexpr std::string_view STATE_COMMITTED = "committed";
inline constexpr std::string_view STATE_CANCELLED = "cancelled";
inline constexpr std::string_view STATE_FAILED = "failed";

inline constexpr std::size_t MAX_IDENTITY_KEY_BYTES = 4096;
inline constexpr std::size_t MAX_RECORD_TEXT_BYTES = 4096;

struct ImportOperation {
    std::uint8_t schema_version = 1;
    std::string operation_id;
    std::string template_id;
    std::string template_instance_id;
    std::string identity_key;
    std::string state;
    bool acknowledged = false;
    std::optional<std::string> title;
    std::optional<std::uint64_t> imported_at;
    std::optional<std::uint64_t> import_ordinal;
    std::optional<std::string> archive_sha256; // 64 lower-case hexadecimal digits, no "sha256:"
    std::optional<std::string> baseline_digest; // digest text
    std::optional<std::string> error_code;
    std::uint64_t created_at = 0;
};

// "import_" + 32 digits 0-9 or a-f.
[[nodiscard]] bool is_operation_id(std::string_view text);

// The interface form: all fourteen keys in declaration order, absent values as null. Its canonical bytes are the
// file form.
[[nodiscard]] OrderedJson operation_interface_json(ImportOperation const& operation);
// Reads the file form: one object of the fourteen keys at most, none twice, nothing but white space after it.
[[nodiscard]] std::expected<ImportOperation, std::string> parse_operation(std::string_view bytes);

// The consistency rules against the expected operation id and identity key, the first failing rule deciding.
[[nodiscard]] std::expected<void, std::string> validate_operation(
    ImportOperation const& operation, std::string_view expected_id, std::string_view expected_identity_key);

} // namespace template_package_broker::import_transaction
