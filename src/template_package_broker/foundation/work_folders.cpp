#include "template_package_broker/foundation/work_folders.h"

#include "core/context/path_variables.h"
#include "logging/log_writer.h"
#include "file_system/file_system.h"
#include "file_system/file_system_below.h"
#include "platform/owned_entries.h"
#include "support/str_cat.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/broker_state.h"
#include "template_package_broker/foundation/package_errors.h"

#include <array>
#include <chrono>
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

static std::expected<void, std::string> stage_failed() { return std::unexpected(std::string(STAGE_FAILED)); }

std::expected<void, std::string> claim_work_entry(fs::path const& entry)
{
    if (!entry.has_parent_path() || !file_system::make_directories_durable(entry.parent_path(), S_IRWXU))
        return stage_failed();
    if (!owned_entries::claim(entry))
        return stage_failed();
    return {};
}

std::expected<void, std::string> make_owned_work_folder(fs::path const& entry)
{
    if (auto claimed = claim_work_entry(entry); !claimed)
        return claimed;
    if (!file_system::make_directory(entry, S_IRWXU))
        return stage_failed();
    return {};
}

void remove_owned_work_entry(fs::path const& entry) { (void)owned_entries::remove_owned(entry); } // swept later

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

// Sweeps the folder `below` the base, opened without following a link on the way: a link planted anywhere below
// the base (at the broker's folder, a work folder, or swapped in while the sweep runs) is never swept through.
static void sweep_below(fs::path const& base, fs::path const& below, owned_entries::SweepRule const& rule,
    std::chrono::system_clock::time_point now)
{
    auto const folder = file_system::open_folder_below(base, below);
    if (!folder)
        return; // missing, or not ours to walk
    auto const path = base / below;
    log_removed(path, owned_entries::sweep(folder->fd(), path, rule, now));
}

void sweep_template_root()
{
    auto const home = broker_app_home_dir();
    auto const root = current_template_root();
    if (!home || !root)
        return;
    auto const below = root->lexically_relative(*home);
    if (below.empty() || *below.begin() == "..")
        return;
    owned_entries::SweepRule const rule { .lifetime = OPERATION_LIFETIME, .held = {}, .owns = is_template_root_leftover };
    sweep_below(*home, below, rule, std::chrono::system_clock::now());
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
        sweep_below(*base, fs::path("template-package-broker") / folder.name, rule, now);
    }
}

} // namespace template_package_broker
