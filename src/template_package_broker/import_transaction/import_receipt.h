// The import receipt: the record a committed import leaves in its installed template folder
// (`template-import-receipt.json`, canonical bytes) and in the commit's answer, and the roll-forward built on it.
// Whenever an operation is touched again, recover_receipt looks at the installed folder of its template and
// decides from the receipt there whether the import already happened, whatever the record says: a folder with the
// operation's own receipt and a proven baseline makes the operation "committed". It never rolls back.
// Blocking; the caller's worker, holding the root lock (completed_receipt takes it). Errors are the broker's texts.
#pragma once

#include "support/json.h"
#include "template_package_broker/import_transaction/import_operation.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace template_package_broker::import_transaction {

inline constexpr std::string_view RECEIPT_FILE = "template-import-receipt.json";
inline constexpr std::uint64_t RECEIPT_CAP = 65'536;

struct ImportReceipt {
    std::string operation_id;
    std::string template_id;
    std::string template_instance_id;
    std::uint64_t imported_at = 0;
    std::uint64_t import_ordinal = 0;
    std::string baseline_digest;

    friend bool operator==(ImportReceipt const&, ImportReceipt const&) = default;
};

// The answer form: the six keys in declaration order. Its canonical bytes are the file form.
[[nodiscard]] OrderedJson receipt_json(ImportReceipt const& receipt);
// An object of exactly the six keys or an array of the six values in declaration order, nothing after it; the
// reader's own reason on failure (callers replace it by their code).
[[nodiscard]] std::expected<ImportReceipt, std::string> parse_receipt(std::string_view bytes);

// The receipt the operation's record promises; "template.package.import_recovery_required" while it lacks
// `importedAt`, `importOrdinal` or `baselineDigest`.
[[nodiscard]] std::expected<ImportReceipt, std::string> receipt(ImportOperation const& operation);

// The receipt when the import is committed (the record is rolled forward to "committed" and its source released
// when the installed folder proves it), nothing when it is not.
[[nodiscard]] std::expected<std::optional<ImportReceipt>, std::string> recover_receipt(
    std::filesystem::path const& root, ImportOperation& operation);

// recover_receipt of the caller's operation under the root lock.
[[nodiscard]] std::expected<std::optional<ImportReceipt>, std::string> completed_receipt(
    std::filesystem::path const& root, std::string_view operation_id, std::string_view identity_key);

} // namespace template_package_broker::import_transaction
