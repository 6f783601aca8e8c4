// A downloaded marketplace archive staged as a file for the step that needs one (the pre-flight check, the
// install): <app cache>/template-package-broker/remote/download_<32 hex>/package.zip, a folder of its own per
// staging, removed with everything in it once the step has run, whatever the outcome. Also the two blocking
// tasks of the install pipeline that wrap it with the identity checks. Blocks the calling thread (file work);
// a blocking-pool thread.
#pragma once

#include "auth/corvenath/tovrel_api/template_install_validation.h"
#include "template_package_broker/foundation/work_folders.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace auth_corvenath {

inline constexpr std::string_view TEMPLATE_STAGE_FAILED = "template.package.stage_failed";

inline constexpr std::string_view STAGED_ARCHIVE_NAME = "package.zip";

// The staging folder, held, with its archive written, or nothing when the folder or the file could not be made
// (a folder that was made is already gone again).
[[nodiscard]] std::optional<template_package_broker::OwnedWorkFolder> stage_template_archive(
    std::optional<std::string> const& app_cache, std::string_view archive_bytes);
void remove_staged_template_archive(template_package_broker::OwnedWorkFolder const& staged);

// Runs `step` with the path of the staged "package.zip", which it only reads (the staging folder is made and
// removed through its held parent); "template.package.stage_failed" when there is no cache folder or the archive could not be written (the step
// then does not run).
template <class Result>
[[nodiscard]] std::expected<Result, std::string>
with_staged_template_archive(std::optional<std::string> const& app_cache, std::string_view archive_bytes,
                             std::function<std::expected<Result, std::string>(std::filesystem::path const&)> const& step)
{
    auto staged = stage_template_archive(app_cache, archive_bytes);
    if (!staged)
        return std::unexpected(std::string(TEMPLATE_STAGE_FAILED));
    auto result = step(staged->entry.path() / std::string(STAGED_ARCHIVE_NAME));
    remove_staged_template_archive(*staged);
    return result;
}

// Nothing, or the identity's error text ("template.package.identity_changed").
using TemplateIdentityCheck = std::function<std::expected<void, std::string>()>;

// The pre-flight task: the prepared identity, the pre-flight step on the staged archive, the identity again.
[[nodiscard]] std::expected<void, std::string>
run_template_preflight_task(std::optional<std::string> const& app_cache, std::string_view archive_bytes,
                            TemplateIdentityCheck const& check_prepared_identity,
                            std::function<std::expected<void, std::string>(std::filesystem::path const&)> const& preflight);

// The install step: the staged archive and the re-check callback, which it calls once before it commits.
using TemplateInstallStep =
    std::function<std::expected<Json, std::string>(std::filesystem::path const&, TemplateInstallRecheckCallback const&)>;

struct TemplateInstallTask {
    runtime::Runtime& runtime;
    std::optional<std::string> app_cache;
    std::string archive_bytes;
    TemplatePackageInstallRecheck const& record;
    TemplateRecheckRequest request;
    TemplateIdentityCheck assert_current_identity; // the maintenance guard's check
};

// The install task: the maintenance identity, then the install step on the staged archive with the re-check
// callback; the installed package record or the first error text.
[[nodiscard]] std::expected<Json, std::string> run_template_install_task(TemplateInstallTask task,
                                                                       TemplateInstallStep const& install);

} // namespace auth_corvenath
