// The maintenance marker and completion receipt: names, record formats, the crash-safe writer and the readers.
#include "template_package_broker/maintenance/maintenance_records.h"

#include "file_system/file_system.h"
#include "support/strict_json.h"
#include "support/utf8.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/held_paths.h"
#include "template_package_broker/foundation/work_folders.h"
#include "template_package_broker/import_transaction/file_guards.h"
#include "template_package_broker/maintenance/native_maintenance_guard.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_path.h"

#include <array>
#include <sys/stat.h>
#include <system_error>

namespace template_package_broker {

namespace fs = std::filesystem;

// The records hold the Gateway's grant secrets: only the user may read them.
static constexpr mode_t MAINTENANCE_FILE_MODE = 0600;
// The outermost object is level 1, `grant` and `installProof` level 2.
static constexpr std::size_t MAINTENANCE_JSON_DEPTH = 2;

static std::string recovery_required() { return std::string(MAINTENANCE_RECOVERY_REQUIRED); }

// An indent of -1 keeps the record on one line, and the false leaves non-ASCII characters as they
// are. The strict handler throws on text that is not UTF-8 instead of replacing bytes, so a
// damaged identifier cannot reach the disk in altered form.
static std::string compact(OrderedJson const& value)
{
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
}

OrderedJson maintenance_retry_result_json(MaintenanceRetryResult const& result)
{
    return OrderedJson { { "status", result.status }, { "operation", result.operation },
        { "requiresReinstall", result.requires_reinstall } };
}

// For a folder "acme" this gives ".acme.maintenance.json", the same name maintenance_marker_path
// builds from a checked identifier. The two must stay alike, or ensure_no_native_maintenance would
// look for a marker under a name that no writer uses.
std::string maintenance_marker_file_name(std::string_view template_folder_name)
{
    return "." + std::string(template_folder_name) + ".maintenance.json";
}

// The identifier is checked before it becomes part of a file name, so a refused one never reaches
// the file system. Marker and receipt differ only in the suffix, which is why both can stand
// beside the same template folder.
static std::expected<fs::path, std::string> maintenance_record_path(
    fs::path const& root, std::string_view template_id, std::string_view suffix)
{
    if (!package::package_path::valid_template_directory_id(template_id))
        return std::unexpected(std::string(PATH_INVALID));
    return root / ("." + std::string(template_id) + std::string(suffix));
}

std::expected<fs::path, std::string> maintenance_marker_path(fs::path const& root, std::string_view template_id)
{
    return maintenance_record_path(root, template_id, ".maintenance.json");
}

std::expected<fs::path, std::string> maintenance_completion_path(fs::path const& root, std::string_view template_id)
{
    return maintenance_record_path(root, template_id, ".maintenance-completed.json");
}

// The keys must match KEYS in parse_maintenance_marker, because that reader refuses a marker with
// a key it does not know. An empty optional is written as null, which the reader turns back into
// an empty optional.
std::string maintenance_marker_json(NativeMaintenanceMarker const& marker)
{
    OrderedJson const record { { "schemaVersion", marker.schema_version }, { "operationId", marker.operation_id },
        { "templateId", marker.template_id }, { "templateInstanceId", marker.template_instance_id },
        { "operation", marker.operation }, { "externalUserId", marker.external_user_id },
        { "companyId", marker.company_id }, { "phase", marker.phase },
        { "grant", marker.grant ? maintenance_grant_json(*marker.grant) : OrderedJson(nullptr) },
        { "installProof",
            marker.install_proof ? install_recovery_proof_json(*marker.install_proof) : OrderedJson(nullptr) } };
    return compact(record);
}

// The receipt carries no schema version, and its reader demands exactly these seven keys. A key
// added here but not there would make every new receipt unreadable, and one added in both places
// would do the same to receipts already on disk.
std::string maintenance_completion_json(MaintenanceCompletion const& completion)
{
    OrderedJson const record { { "operationId", completion.operation_id }, { "templateId", completion.template_id },
        { "templateInstanceId", completion.template_instance_id }, { "operation", completion.operation },
        { "externalUserId", completion.external_user_id }, { "companyId", completion.company_id },
        { "requiresReinstall", completion.requires_reinstall } };
    return compact(record);
}

// The comparison is exact, so "Active" is refused. A new phase has to be added here before it is
// written, or the marker that carries it can no longer be read back.
static bool is_marker_phase(std::string_view phase)
{
    return phase == MAINTENANCE_PHASE_REQUESTED || phase == MAINTENANCE_PHASE_ACTIVE
        || phase == MAINTENANCE_PHASE_MUTATING || phase == MAINTENANCE_PHASE_SETTLED;
}

// Gives read_maintenance_grant the shape that nullable_field takes. The reader's own reason is
// dropped, since parse_maintenance_marker reports nothing more than an empty result.
static std::expected<MaintenanceGrant, std::string> grant_member(Json const& value)
{
    auto grant = read_maintenance_grant(value);
    if (!grant)
        return std::unexpected(recovery_required());
    return std::move(*grant);
}

static std::expected<InstallRecoveryProof, std::string> proof_member(Json const& value)
{
    return read_install_recovery_proof(value);
}

// The texts of `keys`, in order, all required.
template <std::size_t N>
static std::optional<std::array<std::string, N>> required_texts(
    strict_json::Record const& record, std::array<std::string_view, N> const& keys)
{
    // texts[i] belongs to keys[i], and callers take the texts out by that position. One missing or
    // mistyped member ends the loop, so no partly filled array is handed back.
    std::array<std::string, N> texts;
    for (std::size_t index = 0; index < N; ++index) {
        auto text = strict_json::required_field(record, keys[index], strict_json::read_text);
        if (!text)
            return std::nullopt;
        texts[index] = std::move(*text);
    }
    return texts;
}

std::optional<NativeMaintenanceMarker> parse_maintenance_marker(std::string_view text)
{
    static constexpr std::array<std::string_view, 10> KEYS = { "schemaVersion", "operationId", "templateId",
        "templateInstanceId", "operation", "externalUserId", "companyId", "phase", "grant", "installProof" };
    // The order is that of the marker's members after schema_version, because the marker below is
    // filled by index. Swapping "externalUserId" and "companyId" here would still compile and
    // would silently exchange the two values.
    static constexpr std::array<std::string_view, 7> TEXT_KEYS = { "operationId", "templateId", "templateInstanceId",
        "operation", "externalUserId", "companyId", "phase" };
    auto parsed = strict_json::parse(text, MAINTENANCE_JSON_DEPTH);
    if (!parsed)
        return std::nullopt;
    // The object test stands beside the record test, so a text whose top value is something else
    // is refused whatever Record::open makes of it.
    auto record = strict_json::Record::open(*parsed, KEYS);
    if (!record || !parsed->is_object())
        return std::nullopt;
    auto version = strict_json::required_field(*record, "schemaVersion", strict_json::read_u8);
    auto texts = required_texts(*record, TEXT_KEYS);
    // These two results have two layers. A failed outer one means the member was there but
    // malformed, and refuses the marker. A good outer one with an empty inside means the member
    // was null or absent, and the marker is still accepted without a grant or proof.
    auto grant = strict_json::nullable_field(*record, "grant", grant_member);
    auto proof = strict_json::nullable_field(*record, "installProof", proof_member);
    if (!version || !texts || !grant || !proof)
        return std::nullopt;
    NativeMaintenanceMarker marker { *version, std::move((*texts)[0]), std::move((*texts)[1]),
        std::move((*texts)[2]), std::move((*texts)[3]), std::move((*texts)[4]), std::move((*texts)[5]),
        std::move((*texts)[6]), std::move(*grant), std::move(*proof) };
    // Well-formed JSON is not enough: version 2, an operation "update" or an unknown phase is
    // refused here. The user and company get no format rule, since list_native_maintenance and the
    // retry compare them with the current identity instead.
    if (marker.schema_version != 1 || !valid_snapshot_id(marker.operation_id)
        || !package::package_path::valid_template_directory_id(marker.template_id)
        || !valid_snapshot_id(marker.template_instance_id)
        || (marker.operation != "install" && marker.operation != "delete") || !is_marker_phase(marker.phase))
        return std::nullopt;
    return marker;
}

std::optional<MaintenanceCompletion> parse_maintenance_completion(std::string_view text)
{
    static constexpr std::array<std::string_view, 7> KEYS = { "operationId", "templateId", "templateInstanceId",
        "operation", "externalUserId", "companyId", "requiresReinstall" };
    // As in the marker, this order is the member order of MaintenanceCompletion and fills it by
    // index.
    static constexpr std::array<std::string_view, 6> TEXT_KEYS = { "operationId", "templateId", "templateInstanceId",
        "operation", "externalUserId", "companyId" };
    // The receipt is flat, so one level is enough and a nested value is already refused by the
    // parser.
    auto parsed = strict_json::parse(text, 1);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto record = strict_json::Record::open(*parsed, KEYS);
    if (!record)
        return std::nullopt;
    auto texts = required_texts(*record, TEXT_KEYS);
    auto reinstall = strict_json::required_field(*record, "requiresReinstall", strict_json::read_bool);
    if (!texts || !reinstall)
        return std::nullopt;
    return MaintenanceCompletion { std::move((*texts)[0]), std::move((*texts)[1]), std::move((*texts)[2]),
        std::move((*texts)[3]), std::move((*texts)[4]), std::move((*texts)[5]), *reinstall };
}

std::expected<NativeMaintenanceMarker, std::string> read_maintenance_marker(fs::path const& path)
{
    // The bounded reader opens without following a link and refuses anything but a regular file.
    auto text = import_transaction::read_regular(path, MAX_MAINTENANCE_MARKER_BYTES);
    // A missing, oversized or linked file gives the same error as a malformed one. A caller that
    // treats absence as a normal state, as the retry does, has to look with entry_kind before it
    // calls this.
    if (!text)
        return std::unexpected(recovery_required());
    auto marker = parse_maintenance_marker(*text);
    if (!marker)
        return std::unexpected(recovery_required());
    return std::move(*marker);
}

// The bytes in a new 0600 temporary sibling, flushed and claimed; the claim, whose held parent is the record's
// folder, or the failure (a created temporary is removed).
static std::expected<WorkEntry, std::string> write_maintenance_temporary(fs::path const& folder, std::string_view bytes)
{
    // The ".tmp" ending matters beyond tidiness: a temporary left by a crash does not end in
    // ".maintenance.json", so the listing of markers passes over it.
    auto temporary = claim_work_entry(folder / ("." + opaque_ref("maintenance") + ".tmp"));
    if (!temporary)
        return std::unexpected(recovery_required());
    // The mode is given at creation rather than set afterwards, so the grant secrets never stand
    // in a file with wider permissions, not even briefly. The file is created relative to the
    // claim's held parent instead of through the path again.
    auto file = temporary->parent.create_file(temporary->name, MAINTENANCE_FILE_MODE);
    if (!file) {
        remove_owned_work_entry(*temporary);
        return std::unexpected(recovery_required());
    }
    // The bytes must be on disk before the file gets its final name. Without the flush, a power
    // loss after the link or rename could leave the final name pointing at an empty or partial
    // record.
    if (!file_system::write_all(*file, bytes) || !file_system::sync_file(*file)) {
        file->close();
        remove_owned_work_entry(*temporary);
        return std::unexpected(recovery_required());
    }
    return temporary;
}

// One procedure for both records: the folder, a flushed temporary, then link (first marker) or rename onto the
// target. A link never replaces, so a first marker cannot overwrite an operation already recorded there. Every
// step after the folder is made goes through the folder held by the temporary's claim.
static std::expected<void, std::string> write_maintenance_record(
    fs::path const& target, std::string_view bytes, bool create_new)
{
    // A bare "x.json" has no parent and "root/" has no file name. Both are refused before anything
    // is created.
    auto const folder = target.parent_path();
    if (folder.empty() || target.filename().empty())
        return std::unexpected(std::string(PATH_INVALID));
    // This makes the folder, private to the user, when it does not exist yet, so the first marker
    // can be written into a root that is still missing.
    if (!hold_folder_durably(folder, S_IRWXU))
        return std::unexpected(std::string(STAGE_FAILED));
    auto temporary = write_maintenance_temporary(folder, bytes);
    if (!temporary)
        return std::unexpected(std::move(temporary.error()));
    // The temporary's claim goes however this ends; the temporary itself is linked, renamed or removed first.
    struct ReleaseClaim {
        WorkEntry const& temporary;
        ~ReleaseClaim() { remove_owned_work_entry(temporary); }
    } const release { *temporary };
    // `release` is declared after `temporary` and so destroyed before it, which keeps its
    // reference valid on each return below.
    auto const& held = temporary->parent;
    auto const name = target.filename().string();
    if (create_new) {
        auto linked = file_system::link_no_replace_at(held.fd(), temporary->name, name, target);
        // The temporary name goes whether or not the link was made. After a good link the file
        // lives on under its final name, and after a failed one the temporary is just a leftover.
        auto unlinked = held.remove_file(temporary->name);
        // A failed link has changed nothing at the target. A failure after this point is
        // different: the marker already stands under its final name, so the caller gets an error
        // while ensure_no_native_maintenance finds the marker and refuses further work.
        if (!linked)
            return std::unexpected(recovery_required());
        // The temporary name must be gone before the folder is flushed, or a crash could leave both names.
        if (!unlinked || !held.sync())
            return std::unexpected(recovery_required());
        return {};
    }
    // Both names are in the one held folder, so the rename swaps the record in a single step and a
    // reader meets either the old one or the new one, whole.
    if (!held.rename(temporary->name, held, name, file_system::Replace::Existing))
        return std::unexpected(recovery_required()); // the temporary goes with its claim
    return {};
}

std::expected<void, std::string> write_maintenance_marker(
    fs::path const& path, NativeMaintenanceMarker const& marker, bool create_new)
{
    // The JSON is built before the call, so text that cannot be serialised throws before the
    // folder or a temporary is touched.
    return write_maintenance_record(path, maintenance_marker_json(marker), create_new);
}

bool maintenance_requires_reinstall(NativeMaintenanceMarker const& marker)
{
    // An install at "mutating" gives true, and so does one still at "requested". An install at
    // "settled" gives false, as does a delete in any phase, because a delete leaves no tree that
    // would need installing again.
    return marker.operation == "install" && marker.phase != MAINTENANCE_PHASE_SETTLED;
}

std::expected<void, std::string> record_maintenance_completion(fs::path const& root, NativeMaintenanceMarker const& marker)
{
    return record_maintenance_completion_with_reinstall(root, marker, maintenance_requires_reinstall(marker));
}

std::expected<void, std::string> record_maintenance_completion_with_reinstall(
    fs::path const& root, NativeMaintenanceMarker const& marker, bool requires_reinstall)
{
    auto path = maintenance_completion_path(root, marker.template_id);
    if (!path)
        return std::unexpected(std::move(path.error()));
    MaintenanceCompletion const completion { marker.operation_id, marker.template_id, marker.template_instance_id,
        marker.operation, marker.external_user_id, marker.company_id, requires_reinstall };
    // The receipt replaces the previous one, so a template has a single receipt, that of its
    // latest recorded operation. A retry of an older operation then fails on the operation
    // identifier in completion_receipt.
    return write_maintenance_record(*path, maintenance_completion_json(completion), false);
}

std::expected<MaintenanceRetryResult, std::string> completion_receipt(fs::path const& root,
    mcp_editable_config::TemplateMaintenanceIdentity const& identity, std::string_view operation_id,
    std::string_view template_id, std::string_view template_instance_id)
{
    auto path = maintenance_completion_path(root, template_id);
    if (!path)
        return std::unexpected(std::move(path.error()));
    auto text = import_transaction::read_regular(*path, MAX_MAINTENANCE_RECEIPT_BYTES);
    if (!text)
        return std::unexpected(recovery_required());
    auto receipt = parse_maintenance_completion(*text);
    // A receipt left by an earlier operation on the same template differs in operation_id and is
    // refused, so a retry cannot take another operation's ending for its own. The same error
    // covers a receipt of another user or company.
    if (!receipt || receipt->operation_id != operation_id || receipt->template_id != template_id
        || receipt->template_instance_id != template_instance_id
        || receipt->external_user_id != identity.cloud_external_user_id
        || receipt->company_id != identity.cloud_company_id)
        return std::unexpected(recovery_required());
    return MaintenanceRetryResult { "recovered", receipt->operation, receipt->requires_reinstall };
}

std::expected<void, std::string> ensure_no_native_maintenance(fs::path const& template_dir)
{
    // For "templates/acme" the parent is "templates" and the entry looked for is
    // "templates/.acme.maintenance.json". A path with a trailing slash has an empty last component
    // and is refused as invalid.
    auto const parent = template_dir.parent_path();
    auto const name = template_dir.filename().native();
    if (parent.empty() || name.empty() || !utf8::is_valid(name))
        return std::unexpected(std::string(PATH_INVALID));
    // Only a look that succeeds and finds nothing lets the work go on. If the look itself fails, a
    // marker might be there, so that counts as an unfinished maintenance too.
    auto const marker = file_system::entry_kind(parent / maintenance_marker_file_name(name));
    if (marker && *marker == file_system::EntryKind::Missing)
        return {};
    return std::unexpected(recovery_required());
}

} // namespace template_package_broker
