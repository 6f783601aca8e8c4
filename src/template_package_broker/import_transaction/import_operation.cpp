/*
 * Turns an operation record into JSON and back and decides whether a record that was read can be
 * used. parse_operation checks only that the bytes are an object of the right shape and types;
 * whether the values fit together and belong to the caller is left to validate_operation, so a
 * record from disk needs both, in that order. Faults come back as one text,
 * IMPORT_RECOVERY_REQUIRED, except for a foreign identity key, which has its own.
 */
#include "template_package_broker/import_transaction/import_operation.h"

#include "support/strict_json.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/digest.h"
#include "template_package_broker/foundation/package_errors.h"

#include <array>

namespace template_package_broker::import_transaction {

namespace {

// The names Record::open is given. A new field has to be added here, in read_operation_fields and
// in operation_interface_json alike.
constexpr std::array<std::string_view, 14> OPERATION_FIELDS = { "schemaVersion", "operationId", "templateId",
    "templateInstanceId", "identityKey", "state", "acknowledged", "title", "importedAt", "importOrdinal",
    "archiveSha256", "baselineDigest", "errorCode", "createdAt" };
// The count has to equal the number of entries: a larger one would leave an empty string_view at
// the end, and is_known_state would then accept an empty state.
constexpr std::array<std::string_view, 6> OPERATION_STATES
    = { STATE_PREPARED, STATE_STAGING, STATE_READY, STATE_COMMITTED, STATE_CANCELLED, STATE_FAILED };
// An operation record is a flat object; one level more already is a fault.
constexpr std::size_t OPERATION_JSON_DEPTH = 2;

std::unexpected<std::string> recovery_required() { return std::unexpected(std::string(IMPORT_RECOVERY_REQUIRED)); }

// An absent value is written as null, so the key itself still appears in the record.
template <class T>
OrderedJson nullable(std::optional<T> const& value)
{
    if (!value)
        return nullptr;
    return *value;
}

bool is_lower_hex_64(std::string_view text)
{
    return text.size() == 64
        && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool is_known_state(std::string_view state)
{
    for (auto known : OPERATION_STATES) {
        if (state == known)
            return true;
    }
    return false;
}

bool fits_record_text(std::optional<std::string> const& text)
{
    return !text || text->size() <= MAX_RECORD_TEXT_BYTES;
}

// Rules 1 to 8: the record's own form, before its owner is looked at.
bool has_operation_form(ImportOperation const& operation, std::string_view expected_id)
{
    // expected_id is tested first because the substr(7) below would throw on a text shorter than 7
    // characters.
    if (!is_operation_id(expected_id) || operation.operation_id != expected_id || operation.schema_version != 1)
        return false;
    // 7 is the length of `import_`: from `import_ab12` it would leave `ab12`, and the record must
    // then name `template-ab12` and `tinst_ab12`, as begin_import composes them.
    auto const digits = expected_id.substr(7);
    if (operation.template_id != "template-" + std::string(digits)
        || operation.template_instance_id != "tinst_" + std::string(digits))
        return false;
    if (!is_known_state(operation.state))
        return false;
    if (operation.identity_key.empty() || operation.identity_key.size() > MAX_IDENTITY_KEY_BYTES)
        return false;
    if (!fits_record_text(operation.title) || !fits_record_text(operation.error_code))
        return false;
    // Bare hex without a prefix, lower case only; an absent digest passes, since the first record
    // of a begin has none.
    if (operation.archive_sha256 && !is_lower_hex_64(*operation.archive_sha256))
        return false;
    return !operation.baseline_digest || is_sha256_digest(*operation.baseline_digest);
}

// Rules 10 to 12: the state's demands.
bool has_consistent_state(ImportOperation const& operation)
{
    bool const committed = operation.state == STATE_COMMITTED;
    if (operation.acknowledged && !committed)
        return false;
    // Title, import time and ordinal are present together or not at all. With a title and a time
    // but no ordinal, the second comparison is false != true and the record is refused.
    bool const with_title = operation.title.has_value();
    if (operation.imported_at.has_value() != with_title || operation.import_ordinal.has_value() != with_title)
        return false;
    // An empty optional never equals 0, so this refuses only an ordinal that is present and zero.
    if (operation.import_ordinal == 0u)
        return false;
    // The title and the ordinal need no mention here: an import time implies both by the rule
    // above.
    if (committed || operation.state == STATE_READY)
        return operation.archive_sha256 && operation.baseline_digest && operation.imported_at;
    return true;
}

std::expected<ImportOperation, std::string> read_operation_fields(strict_json::Record const& record)
{
    ImportOperation operation;
    auto version = strict_json::required_field(record, "schemaVersion", strict_json::read_u8);
    auto id = strict_json::required_field(record, "operationId", strict_json::read_text);
    auto template_id = strict_json::required_field(record, "templateId", strict_json::read_text);
    auto instance_id = strict_json::required_field(record, "templateInstanceId", strict_json::read_text);
    auto identity_key = strict_json::required_field(record, "identityKey", strict_json::read_text);
    auto state = strict_json::required_field(record, "state", strict_json::read_text);
    auto created_at = strict_json::required_field(record, "createdAt", strict_json::read_u64);
    // An absent `acknowledged` is no fault and becomes false further down.
    auto acknowledged = strict_json::optional_field(record, "acknowledged", strict_json::read_bool);
    // Two layers: the outer result says whether the field could be read, the inner optional
    // whether it had a value. Null is therefore no error here.
    auto title = strict_json::nullable_field(record, "title", strict_json::read_text);
    auto imported_at = strict_json::nullable_field(record, "importedAt", strict_json::read_u64);
    auto ordinal = strict_json::nullable_field(record, "importOrdinal", strict_json::read_u64);
    auto archive = strict_json::nullable_field(record, "archiveSha256", strict_json::read_text);
    auto baseline = strict_json::nullable_field(record, "baselineDigest", strict_json::read_text);
    auto error_code = strict_json::nullable_field(record, "errorCode", strict_json::read_text);
    // All fields are tested before the first dereference below; which one was at fault is not
    // reported.
    if (!version || !id || !template_id || !instance_id || !identity_key || !state || !created_at || !acknowledged
        || !title || !imported_at || !ordinal || !archive || !baseline || !error_code)
        return recovery_required();
    operation.schema_version = *version;
    operation.operation_id = std::move(*id);
    operation.template_id = std::move(*template_id);
    operation.template_instance_id = std::move(*instance_id);
    operation.identity_key = std::move(*identity_key);
    operation.state = std::move(*state);
    operation.created_at = *created_at;
    operation.acknowledged = acknowledged->value_or(false);
    operation.title = std::move(*title);
    operation.imported_at = *imported_at;
    operation.import_ordinal = *ordinal;
    operation.archive_sha256 = std::move(*archive);
    operation.baseline_digest = std::move(*baseline);
    operation.error_code = std::move(*error_code);
    return operation;
}

} // namespace

bool is_operation_id(std::string_view text) { return is_opaque_ref("import", text); }

OrderedJson operation_interface_json(ImportOperation const& operation)
{
    return OrderedJson {
        { "schemaVersion", operation.schema_version },
        { "operationId", operation.operation_id },
        { "templateId", operation.template_id },
        { "templateInstanceId", operation.template_instance_id },
        { "identityKey", operation.identity_key },
        { "state", operation.state },
        { "acknowledged", operation.acknowledged },
        { "title", nullable(operation.title) },
        { "importedAt", nullable(operation.imported_at) },
        { "importOrdinal", nullable(operation.import_ordinal) },
        { "archiveSha256", nullable(operation.archive_sha256) },
        { "baselineDigest", nullable(operation.baseline_digest) },
        { "errorCode", nullable(operation.error_code) },
        { "createdAt", operation.created_at },
    };
}

std::expected<ImportOperation, std::string> parse_operation(std::string_view bytes)
{
    auto value = strict_json::parse(bytes, OPERATION_JSON_DEPTH);
    if (!value || !value->is_object())
        return recovery_required();
    auto record = strict_json::Record::open(*value, OPERATION_FIELDS);
    if (!record)
        return recovery_required();
    return read_operation_fields(*record);
}

std::expected<void, std::string> validate_operation(
    ImportOperation const& operation, std::string_view expected_id, std::string_view expected_identity_key)
{
    // The order decides the error: a malformed record asks for recovery whoever owns it, while a
    // well-formed one of another identity gives IMPORT_IDENTITY_CHANGED even when its state is
    // inconsistent.
    if (!has_operation_form(operation, expected_id))
        return recovery_required();
    if (operation.identity_key != expected_identity_key)
        return std::unexpected(std::string(IMPORT_IDENTITY_CHANGED));
    if (!has_consistent_state(operation))
        return recovery_required();
    return {};
}

} // namespace template_package_broker::import_transaction
