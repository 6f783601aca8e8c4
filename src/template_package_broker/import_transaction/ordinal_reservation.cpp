/*
 * Numbers imports that share a normalised title and a second by keeping a counter for each such
 * pair. reserve_ordinal hashes second and title into a key, reads that second's count file, raises
 * the count, writes the file back and then persists the ordinal into the operation's record. This
 * read, raise and write is not atomic in itself, so the caller must hold the root lock throughout.
 * A damaged count file is an error and is not treated as empty, since starting over would hand out
 * numbers twice.
 */
#include "template_package_broker/import_transaction/ordinal_reservation.h"

#include "support/sha256.h"
#include "support/strict_json.h"
#include "support/unicode.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"
#include "template_package_broker/import_transaction/file_guards.h"
#include "template_package_broker/import_transaction/operation_store.h"
#include "template_package_broker/foundation/package_errors.h"

#include <algorithm>
#include <limits>
#include <map>

namespace template_package_broker::import_transaction {

namespace {

constexpr std::uint64_t ORDINAL_FILE_CAP = 4'194'304;
constexpr std::size_t MAX_ORDINAL_SLOTS = 32'768;
// {"slots": {key: count}}: two levels.
constexpr std::size_t ORDINAL_JSON_DEPTH = 2;

using OrdinalSlots = std::map<std::string, std::uint64_t>;

std::unexpected<std::string> ordinal_error(std::string_view code) { return std::unexpected(std::string(code)); }

std::string slot_key(std::uint64_t seconds, std::string_view title)
{
    sha256::Sha256 digest;
    digest.update(std::to_string(seconds));
    // The zero byte separates the digits from the title. Without it, second 1 with title "23" and
    // second 12 with title "3" would both hash "123".
    digest.update(std::string_view("\0", 1));
    digest.update(title);
    return "sha256:" + digest.finish_hex();
}

std::expected<OrdinalSlots, std::string> parse_ordinal_slots(std::string_view bytes)
{
    auto value = strict_json::parse(bytes, ORDINAL_JSON_DEPTH);
    // Exactly one member named "slots" is accepted, so a file with additional members is refused
    // and not rewritten without them.
    if (!value || !value->is_object() || value->size() != 1 || !value->contains("slots"))
        return ordinal_error(IMPORT_RECOVERY_REQUIRED);
    auto const& slots = (*value)["slots"];
    if (!slots.is_object())
        return ordinal_error(IMPORT_RECOVERY_REQUIRED);
    OrdinalSlots parsed;
    for (auto const& [key, count] : slots.items()) {
        auto number = strict_json::read_u64(count);
        if (!number)
            return ordinal_error(IMPORT_RECOVERY_REQUIRED);
        parsed.emplace(key, *number);
    }
    return parsed;
}

std::expected<OrdinalSlots, std::string> read_ordinal_slots(std::filesystem::path const& file)
{
    auto kind = file_system::entry_kind(file);
    if (!kind)
        return ordinal_error(IMPORT_RECOVERY_REQUIRED);
    // A missing file means that nothing has been reserved in this second yet. A look that fails is
    // reported above instead, as an empty map would restart the count at 1.
    if (*kind == file_system::EntryKind::Missing)
        return OrdinalSlots {};
    auto bytes = read_regular(file, ORDINAL_FILE_CAP);
    if (!bytes)
        return std::unexpected(bytes.error());
    return parse_ordinal_slots(*bytes);
}

} // namespace

std::string normalized_title(std::string_view title)
{
    // Folding comes first because it can turn special spaces into plain ones, and the split below
    // works on the result. A title of two spaces, "My", three spaces, "Plan" becomes "my plan".
    auto const compatible = unicode::to_nfkc(title);
    std::string joined;
    std::string piece;
    for (std::size_t at = 0; at < compatible.size();) {
        auto const code_point = utf8::decode(compatible, at);
        // NFKC output is well-formed; a stray byte would still only be a non-space character.
        auto const next = at + std::max<std::size_t>(code_point.length, 1);
        if (string_utils::is_white_space(code_point.value)) {
            // An empty piece is skipped, which drops leading white space and makes a run count as
            // one separator.
            if (!piece.empty())
                joined += (joined.empty() ? "" : " ") + piece;
            piece.clear();
        } else {
            piece.append(compatible, at, next - at);
        }
        at = next;
    }
    if (!piece.empty())
        joined += (joined.empty() ? "" : " ") + piece;
    return unicode::to_lower(joined);
}

std::expected<void, std::string> reserve_ordinal(
    std::filesystem::path const& root, ImportOperation& operation, std::string_view title, std::uint64_t time_ms)
{
    // A retry after a successful reservation therefore keeps its number and uses up no new one.
    if (operation.import_ordinal)
        return {};
    if (title.size() > MAX_RECORD_TEXT_BYTES)
        return ordinal_error(MANIFEST_INVALID);
    // Whole seconds, rounded down: 1999 ms falls in second 1 and 2000 ms in second 2.
    std::uint64_t const seconds = time_ms / 1000;
    auto const key = slot_key(seconds, normalized_title(title));
    auto const folder = root / IMPORTS_FOLDER / ".ordinals";
    auto folder_ok = ensure_directory(folder);
    if (!folder_ok)
        return folder_ok;
    auto const file = folder / (std::to_string(seconds) + ".json");
    auto slots = read_ordinal_slots(file);
    if (!slots)
        return std::unexpected(slots.error());
    if (slots->size() > MAX_ORDINAL_SLOTS)
        return ordinal_error(IMPORT_RECOVERY_REQUIRED);
    // A key not seen before is inserted with 0, so its first ordinal is 1. The check for the
    // maximum keeps the increment from wrapping round to 0.
    auto& count = (*slots)[key];
    if (count == std::numeric_limits<std::uint64_t>::max())
        return ordinal_error(IMPORT_RECOVERY_REQUIRED);
    std::uint64_t const ordinal = ++count;
    // The count is written before the record. A crash between the two loses a number but does not
    // give it out twice: if 3 was counted and not recorded, the next reservation gets 4.
    auto written = write_json(file, Json { { "slots", Json(*slots) } });
    if (!written)
        return written;
    // The changes go into a copy, so the caller's operation stays as it was when persisting fails.
    // The title is stored as given, not normalised, and the time keeps its milliseconds.
    ImportOperation reserved = operation;
    reserved.title = std::string(title);
    reserved.imported_at = time_ms;
    reserved.import_ordinal = ordinal;
    auto persisted = persist_operation(root, reserved);
    if (!persisted)
        return persisted;
    operation = std::move(reserved);
    return {};
}

} // namespace template_package_broker::import_transaction
