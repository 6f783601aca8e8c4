/*
 * Puts archive bytes into a private work folder for as long as one step needs them as a file, and
 * frames the pre-flight and install steps with identity checks. Both tasks check the identity
 * before staging, so a failed check writes nothing to disk. The staging helper then runs the step
 * and removes the folder.
 */
#include "auth/corvenath/tovrel_api/template_archive_staging.h"

#include "file_system/file_system.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/work_folders.h"


namespace auth_corvenath {

std::optional<template_package_broker::OwnedWorkFolder> stage_template_archive(
    std::optional<std::string> const& app_cache, std::string_view archive_bytes)
{
    auto const reference = template_package_broker::opaque_ref("download");
    if (!app_cache || app_cache->empty())
        return std::nullopt;
    std::filesystem::path const cache(*app_cache);
    auto staged = template_package_broker::make_owned_work_folder_in_cache(
        cache, cache / "template-package-broker" / "remote" / reference);
    if (!staged)
        return std::nullopt;
    // Created new (a name already there is an error), private, written whole and closed.
    auto file = staged->folder.create_file(std::string(STAGED_ARCHIVE_NAME), 0600);
    // The caller gets no handle when staging fails, so a half-made folder has to be removed here.
    if (!file || !file_system::write_all(*file, archive_bytes)) {
        remove_staged_template_archive(*staged);
        return std::nullopt;
    }
    return std::optional<template_package_broker::OwnedWorkFolder>(std::move(*staged));
}

void remove_staged_template_archive(template_package_broker::OwnedWorkFolder const& staged)
{
    template_package_broker::remove_owned_work_entry(staged.entry);
}

std::expected<void, std::string>
run_template_preflight_task(std::optional<std::string> const& app_cache, std::string_view archive_bytes,
                            TemplateIdentityCheck const& check_prepared_identity,
                            std::function<std::expected<void, std::string>(std::filesystem::path const&)> const& preflight)
{
    if (auto identity = check_prepared_identity(); !identity)
        return identity;
    // A pre-flight error is returned as it is, without a second identity check.
    auto checked = with_staged_template_archive<void>(app_cache, archive_bytes, preflight);
    if (!checked)
        return checked;
    // The identity may have changed while the pre-flight ran, so a pass counts only if the
    // identity still holds now. The staged folder is already gone by then.
    return check_prepared_identity();
}

std::expected<Json, std::string> run_template_install_task(TemplateInstallTask task, TemplateInstallStep const& install)
{
    if (auto identity = task.assert_current_identity(); !identity)
        return std::unexpected(std::move(identity.error()));
    // The callback borrows `task.record` and takes the request over. As a local declared after the
    // by-value `task`, it is destroyed before it.
    auto const recheck = template_install_recheck_callback(task.runtime, task.record, std::move(task.request));
    return with_staged_template_archive<Json>(
        task.app_cache, task.archive_bytes,
        [&](std::filesystem::path const& archive) { return install(archive, recheck); });
}

} // namespace auth_corvenath
