#include "template_package_broker/foundation/work_folders.h"

#include "core/context/path_variables.h"
#include "logging/held_app_home.h"
#include "logging/log_writer.h"
#include "file_system/file_system.h"
#include "file_system/file_system_below.h"
#include "platform/owned_entries.h"
#include "support/str_cat.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/broker_state.h"
#include "template_package_broker/foundation/held_paths.h"
#include "template_package_broker/foundation/package_errors.h"

#include <array>
#include <chrono>
#include <optional>
#include <sys/stat.h>

namespace template_package_broker {

namespace fs = std::filesystem;

// Staged packages and prepared uploads expire after 30 minutes; the other entries live only while their
// operation runs, which a day outlasts by far, so only a crash's leftover of a live process is that old.
static constexpr auto REGISTRY_LIFETIME = std::chrono::milliseconds(MANAGED_PACKAGE_LIFETIME_MS);
static constexpr auto OPERATION_LIFETIME = std::chrono::hours(24);

enum class Holder {
    None,
    ManagedPackages,
    PreparedUploads,
};

struct WorkFolder {
    enum class Base { Home, Cache } base;
    char const* name;
    std::chrono::system_clock::duration lifetime;
    Holder holder;
};

static constexpr std::array WORK_FOLDERS = {
    WorkFolder { WorkFolder::Base::Home, "publish", REGISTRY_LIFETIME, Holder::PreparedUploads },
    WorkFolder { WorkFolder::Base::Cache, "staged", REGISTRY_LIFETIME, Holder::ManagedPackages },
    WorkFolder { WorkFolder::Base::Home, "exports", OPERATION_LIFETIME, Holder::None },
    WorkFolder { WorkFolder::Base::Home, "connector-preview", OPERATION_LIFETIME, Holder::None },
    WorkFolder { WorkFolder::Base::Home, "local-prepare", OPERATION_LIFETIME, Holder::None },
    WorkFolder { WorkFolder::Base::Home, "authoring-validation", OPERATION_LIFETIME, Holder::None },
    WorkFolder { WorkFolder::Base::Cache, "remote", OPERATION_LIFETIME, Holder::None },
};

static std::optional<fs::path> base_folder(WorkFolder::Base base)
{
    switch (base) {
    case WorkFolder::Base::Home:
        return broker_app_home_dir();
    case WorkFolder::Base::Cache: {
        auto const cache = app_context::system_path_variables().app_cache;
        if (!cache || cache->empty())
            return std::nullopt;
        return fs::path(*cache);
    }
    }
    std::unreachable();
}

static std::unexpected<std::string> stage_failed() { return std::unexpected(std::string(STAGE_FAILED)); }

// `entry` relative to `base` when it lies strictly below it: the base itself is no entry.
static std::optional<fs::path> work_entry_below_base(fs::path const& base, fs::path const& entry)
{
    auto below = path_below(base, entry);
    if (!below || below->empty())
        return std::nullopt;
    return below;
}

// The held parent of `entry` below `base` (opened by `open_base`) and the entry's name.
template<typename OpenBase>
static std::expected<WorkEntry, std::string> held_entry(
    fs::path const& base, fs::path const& entry, file_system::MissingFolders missing, OpenBase const& open_base)
{
    auto const below = work_entry_below_base(base, entry);
    if (!below || below->filename().empty())
        return stage_failed();
    auto held_base = open_base();
    if (!held_base)
        return stage_failed();
    auto parent = held_base->folder_below(below->parent_path(), missing, S_IRWXU);
    if (!parent)
        return stage_failed();
    return WorkEntry { std::move(*parent), below->filename().string() };
}

// The cache folder, made (without following a link from the root) when a claim needs it and it is missing.
static std::expected<file_system::HeldFolder, SystemError> open_cache(fs::path const& cache, file_system::MissingFolders missing)
{
    auto opened = file_system::HeldFolder::open_base(cache);
    if (opened || opened.error().error_number != ENOENT || missing != file_system::MissingFolders::Create)
        return opened;
    auto root = file_system::HeldFolder::open_base("/");
    if (!root)
        return root;
    return root->folder_below(cache.relative_path(), missing, S_IRWXU);
}

// The entry below the app home, else below the app cache.
static std::expected<WorkEntry, std::string> held_entry(fs::path const& entry, file_system::MissingFolders missing)
{
    if (auto const home = broker_app_home_dir(); home && work_entry_below_base(*home, entry))
        return held_entry(*home, entry, missing, [] { return logging::held_app_home(); });
    if (auto const cache = base_folder(WorkFolder::Base::Cache); cache && work_entry_below_base(*cache, entry))
        return held_entry(*cache, entry, missing, [&] { return open_cache(*cache, missing); });
    // NB: Anywhere else (a folder a caller was handed) the entry's whole path is walked from the root without
    // following a link, so a link anywhere on it refuses the claim.
    fs::path const root("/");
    return held_entry(root, entry, missing, [&] { return file_system::HeldFolder::open_base(root); });
}

static std::expected<WorkEntry, std::string> claimed(std::expected<WorkEntry, std::string> entry)
{
    if (!entry)
        return entry;
    if (!owned_entries::claim_at(entry->parent.fd(), entry->name, entry->path()))
        return stage_failed();
    return entry;
}

static std::expected<OwnedWorkFolder, std::string> made(std::expected<WorkEntry, std::string> entry)
{
    auto claim = claimed(std::move(entry));
    if (!claim)
        return std::unexpected(std::move(claim.error()));
    auto folder = claim->parent.make_folder(claim->name, S_IRWXU);
    if (!folder) {
        remove_owned_work_entry(*claim); // the record without its entry
        return stage_failed();
    }
    return OwnedWorkFolder { std::move(*claim), std::move(*folder) };
}

std::expected<WorkEntry, std::string> claim_work_entry(fs::path const& entry)
{
    return claimed(held_entry(entry, file_system::MissingFolders::Create));
}

std::expected<OwnedWorkFolder, std::string> make_owned_work_folder(fs::path const& entry)
{
    return made(held_entry(entry, file_system::MissingFolders::Create));
}

std::expected<OwnedWorkFolder, std::string> make_owned_work_folder_in_cache(fs::path const& cache, fs::path const& entry)
{
    return made(held_entry(cache, entry, file_system::MissingFolders::Create,
        [&] { return open_cache(cache, file_system::MissingFolders::Create); }));
}

void remove_owned_work_entry(WorkEntry const& entry)
{
    (void)owned_entries::remove_owned_at(entry.parent.fd(), entry.name, entry.path()); // swept later
}

void remove_owned_work_entry(fs::path const& entry)
{
    if (auto const held = held_entry(entry, file_system::MissingFolders::Refuse))
        remove_owned_work_entry(*held);
}

// Whether the broker's registry still points at the entry.
static bool held_by(TemplatePackageBrokerState* state, Holder holder, std::string const& name)
{
    if (!state)
        return false;
    switch (holder) {
    case Holder::None:
        return false;
    case Holder::ManagedPackages:
        return state->managed_packages
            .with_locked([&](auto const& packages) {
                for (auto const& [reference, package] : packages)
                    if (package.staged_dir.filename() == name)
                        return true;
                return false;
            })
            .value_or(true);
    case Holder::PreparedUploads:
        return state->prepared_uploads.with_locked([&](auto const& uploads) { return uploads.contains(name); })
            .value_or(true);
    }
    std::unreachable();
}

// What a crash leaves beside the templates: a marketplace install's verified copy, a save-as staging tree and a
// maintenance record's temporary. Install partials have their own journal and are never swept here.
static bool is_template_root_leftover(std::string const& name)
{
    auto const between = [&](std::string_view infix, std::string_view suffix) {
        return name.starts_with('.') && name.ends_with(suffix) && name.find(infix) != std::string::npos;
    };
    return between(".download_", ".verified") || between(".tinst_", ".partial")
        || (name.starts_with(".maintenance_") && name.ends_with(".tmp"));
}

static void log_removed(fs::path const& folder, std::vector<std::string> const& names)
{
    for (auto const& name : names)
        logging::log_with_level(logging::LogLevel::Info, "template-package-broker", "template.package.work_entry_removed",
            str_cat("Removed a work entry no operation holds: ", (folder / name).string()));
}

// Sweeps the folder `below` the held base, opened without following a link on the way: a link planted anywhere
// below the base (at the broker's folder, a work folder, or swapped in while the sweep runs) is never swept through.
static void sweep_below(std::expected<file_system::HeldFolder, SystemError> const& base, fs::path const& below,
    owned_entries::SweepRule const& rule, std::chrono::system_clock::time_point now)
{
    if (!base)
        return;
    auto const folder = base->folder_below(below);
    if (!folder)
        return; // missing, or not ours to walk
    log_removed(folder->path(), owned_entries::sweep(folder->fd(), folder->path(), rule, now));
}

void sweep_template_root()
{
    auto const home = broker_app_home_dir();
    auto const root = current_template_root();
    if (!home || !root)
        return;
    auto const below = work_entry_below_base(*home, *root);
    if (!below)
        return;
    owned_entries::SweepRule const rule { .lifetime = OPERATION_LIFETIME, .held = {}, .owns = is_template_root_leftover };
    sweep_below(logging::held_app_home(), *below, rule, std::chrono::system_clock::now());
}

void sweep_work_folders(TemplatePackageBrokerState* state)
{
    auto const now = std::chrono::system_clock::now();
    sweep_template_root();
    for (auto const& folder : WORK_FOLDERS) {
        auto const base = base_folder(folder.base);
        if (!base)
            continue;
        owned_entries::SweepRule const rule { .lifetime = folder.lifetime,
            .held = [&](std::string const& name) { return held_by(state, folder.holder, name); },
            .owns = {} };
        auto held_base = folder.base == WorkFolder::Base::Home ? logging::held_app_home()
                                                               : open_cache(*base, file_system::MissingFolders::Refuse);
        sweep_below(held_base, fs::path("template-package-broker") / folder.name, rule, now);
    }
}

} // namespace template_package_broker
