/*
 * Deletes one template folder as a maintenance operation whose marker records how far the work
 * got. The command checks the template id, the given path and open authoring transactions before
 * it starts the maintenance, so a refused request never reaches that start. It then runs the file
 * work with the granted guard, which checks identity, transactions and instance, marks the
 * mutating phase, removes the folder and marks it settled. Only after that is the maintenance
 * finished.
 */
#include "template_package_broker/maintenance/template_deletion.h"

#include "file_system/file_system.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/worker_threads.h"
#include "template_package_broker/installed/install_journal.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_path.h"

#include <array>

namespace template_package_broker {

namespace fs = std::filesystem;

static constexpr std::array<std::string_view, 2> DELETION_TEMPLATE_FILE_NAMES { "TEMPLATE.md", "WORKFLOW.md" };

static std::string deletion_recovery_required() { return std::string(MAINTENANCE_RECOVERY_REQUIRED); }

// Whether the instance check may be skipped: a deletion cut short while removing the folder may have removed the
// descriptor already, and the marker then said "mutating" before this guard was obtained.
static std::expected<bool, std::string> instance_check_waived(TemplateMaintenanceGuard const& guard, fs::path const& target)
{
    // In any other phase no removal had begun when the marker was read, so the instance must be
    // checked in full.
    if (guard.marker.phase != MAINTENANCE_PHASE_MUTATING)
        return false;
    auto const descriptor = file_system::entry_kind(target / "template-instance.json");
    if (!descriptor)
        return std::unexpected(deletion_recovery_required());
    // Only a descriptor that is absent waives the check; an entry of any other kind at that path
    // still has to yield the granted instance id.
    return *descriptor == file_system::EntryKind::Missing;
}

std::expected<void, std::string> delete_maintained_template(TemplateMaintenanceGuard const& guard)
{
    if (auto current = guard.assert_current_identity(); !current)
        return current;
    auto const target = guard.root / guard.marker.template_id;
    if (auto clear = ensure_no_authoring_transaction(target); !clear)
        return clear;
    auto const present = install_directory_exists(target);
    if (!present)
        return std::unexpected(present.error());
    if (*present) {
        auto const waived = instance_check_waived(guard, target);
        if (!waived)
            return std::unexpected(waived.error());
        if (!*waived) {
            auto const instance = native_instance_id(target);
            if (!instance)
                return std::unexpected(instance.error());
            // The folder now holds a different instance than the one the deletion was granted for,
            // for example after a reinstall under the same id, so it is left untouched.
            if (*instance != guard.marker.template_instance_id)
                return std::unexpected(deletion_recovery_required());
        }
    }
    // This must precede the removal: a run cut short halfway then leaves a marker that lets a
    // later run accept a folder without its descriptor. It is also written when the folder is
    // already gone.
    if (auto marked = guard.mark_phase(MAINTENANCE_PHASE_MUTATING); !marked)
        return marked;
    if (*present) {
        // Asked again because the checks and the marker write took time, and the next step cannot
        // be undone.
        if (auto current = guard.assert_current_identity(); !current)
            return current;
        if (!foundation::remove_tree(target))
            return std::unexpected(deletion_recovery_required());
    }
    return guard.mark_phase(MAINTENANCE_PHASE_SETTLED);
}

static std::expected<void, std::string> check_existing_file_path(fs::path const& template_dir, std::string_view path)
{
    return package::package_path::validate_fixed_template_path(template_dir, fs::path(path), DELETION_TEMPLATE_FILE_NAMES);
}

// The file work under a copy of the guard; an exception is the doubt the marker then stands for.
static std::expected<void, std::string> run_deletion_work(
    TemplateMaintenanceGuard guard, fs::path const& template_dir, std::string_view existing_file_path)
{
    try {
        if (auto current = guard.assert_current_identity(); !current)
            return current;
        // Repeats the command's own check, since the folder may have changed while the maintenance
        // was being granted.
        if (auto checked = check_existing_file_path(template_dir, existing_file_path); !checked)
            return checked;
        return delete_maintained_template(guard);
    } catch (...) { // NB: the edge of the task: whatever it threw, the marker now stands for the doubt
        return std::unexpected(deletion_recovery_required());
    }
}

std::expected<void, std::string> template_package_broker_delete_v2(
    MaintenancePort const& port, std::string_view template_id, std::string_view existing_file_path)
{
    // Comes before the id is joined to the root, so that a malformed id never forms a path.
    if (!package::package_path::valid_template_directory_id(template_id))
        return std::unexpected(std::string(PATH_INVALID));
    auto const root = current_template_root();
    if (!root)
        return std::unexpected(root.error());
    auto const template_dir = *root / template_id;
    if (auto checked = check_existing_file_path(template_dir, existing_file_path); !checked)
        return checked;
    if (auto clear = ensure_no_authoring_transaction(template_dir); !clear)
        return clear;
    auto const guard = begin_template_maintenance(port, template_id, "delete");
    if (!guard)
        return std::unexpected(guard.error());
    if (auto deleted = run_deletion_work(*guard, template_dir, existing_file_path); !deleted)
        return deleted; // the marker stays in the phase it reached, for the listing and retry
    // A failure here is returned to the caller even though the folder is already removed.
    return guard->finish(port.control);
}

} // namespace template_package_broker
