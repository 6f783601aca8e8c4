// Import ordinals: imports whose templates have the same normalised title (NFKC, white space collapsed to one
// space, lower case) and whose reservations fall in the same second are numbered 1, 2, 3 and so on. The counts
// live in one small file per second under `.imports/.ordinals`, so the numbering holds across restarts and
// between processes. Blocking; the caller's worker, holding the root lock. Errors are the broker's texts.
#pragma once

#include "template_package_broker/import_transaction/import_operation.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace template_package_broker::import_transaction {

// The title with compatibility variants folded, white space runs collapsed and trimmed, in lower case.
[[nodiscard]] std::string normalized_title(std::string_view title);

// Reserves the next ordinal for the title in the second of `time_ms` and persists it into the record (title,
// importedAt, importOrdinal). A record that already has an ordinal is left as it is and nothing is touched.
[[nodiscard]] std::expected<void, std::string> reserve_ordinal(
    std::filesystem::path const& root, ImportOperation& operation, std::string_view title, std::uint64_t time_ms);

} // namespace template_package_broker::import_transaction
