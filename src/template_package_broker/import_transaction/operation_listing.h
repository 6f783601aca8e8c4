// The signed-in identity's imports, a page of at most 128 operation ids at a time in ascending id order, under the
// root lock. Operations of other identities and operations whose preparation lock is held are left out silently;
// operations that cannot be read are left out with one warning each. A begin cut short during its copy is settled
// as failed on the way (settle_interrupted_begin). Blocking; the caller's worker.
#pragma once

#include "support/json.h"
#include "template_package_broker/import_transaction/import_operation.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace template_package_broker::import_transaction {

inline constexpr std::size_t IMPORT_PAGE_SIZE = 128;

struct ImportPage {
    std::vector<ImportOperation> operations;
    std::optional<std::string> next_cursor;
};

// {"operations": [...interface form...], "nextCursor": id or null}.
[[nodiscard]] OrderedJson import_page_json(ImportPage const& page);

// The page after `cursor` (exclusive); "template.package.path_invalid" for a cursor not of the operation id form.
[[nodiscard]] std::expected<ImportPage, std::string> list_operations_page(std::filesystem::path const& root,
    std::string_view identity_key, std::optional<std::string_view> cursor);

} // namespace template_package_broker::import_transaction
