#include "auth/corvenath/tovrel_api/template_archive_staging.h"

#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/work_folders.h"

#include <fcntl.h>
#include <unistd.h>

namespace auth_corvenath {

namespace {

// Created new (a name already there is an error), private, written whole and closed.
bool write_staged_archive(std::filesystem::path const& path, std::string_view bytes)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    bool written = true;
    for (std::size_t done = 0; written && done < bytes.size();) {
        auto const n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        if (written)
            done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0 && written;
}

} // namespace

std::optional<std::filesystem::path> stage_template_archive(std::optional<std::string> const& app_cache,
                                                           std::string_view archive_bytes)
{
    auto const reference = template_package_broker::opaque_ref("download");
    if (!app_cache || app_cache->empty())
        return std::nullopt;
    auto const folder = std::filesystem::path(*app_cache) / "template-package-broker" / "remote" / reference;
    if (!template_package_broker::make_owned_work_folder(folder))
        return std::nullopt;
    if (!write_staged_archive(folder / "package.zip", archive_bytes)) {
        remove_staged_template_archive(folder);
        return std::nullopt;
    }
    return folder;
}

void remove_staged_template_archive(std::filesystem::path const& staging_folder)
{
    template_package_broker::remove_owned_work_entry(staging_folder);
}

std::expected<void, std::string>
run_template_preflight_task(std::optional<std::string> const& app_cache, std::string_view archive_bytes,
                            TemplateIdentityCheck const& check_prepared_identity,
                            std::function<std::expected<void, std::string>(std::filesystem::path const&)> const& preflight)
{
    if (auto identity = check_prepared_identity(); !identity)
        return identity;
    auto checked = with_staged_template_archive<void>(app_cache, archive_bytes, preflight);
    if (!checked)
        return checked;
    return check_prepared_identity();
}

std::expected<Json, std::string> run_template_install_task(TemplateInstallTask task, TemplateInstallStep const& install)
{
    if (auto identity = task.assert_current_identity(); !identity)
        return std::unexpected(std::move(identity.error()));
    auto const recheck = template_install_recheck_callback(task.runtime, task.record, std::move(task.request));
    return with_staged_template_archive<Json>(
        task.app_cache, task.archive_bytes,
        [&](std::filesystem::path const& archive) { return install(archive, recheck); });
}

} // namespace auth_corvenath
