// The deterministic archive of a built package folder: one entry per regular file, in byte order of the package
// paths, each deflated at level 6 with the fixed time 1980-01-01 00:00, Unix mode 0o100644, no extra fields and no
// comment, so the same folder always gives the same bytes. An entry that deflates past 100:1 is then rewritten
// stored, through a ".ratio-safe" sibling that replaces the archive, so that no package looks like a ZIP bomb.
// Only classic (non-ZIP64) archives are written: a size or offset past 0xFFFFFFFE fails instead of wrapping.
// Blocking file work on the caller's worker, honouring its cancellation scope (the rewrite, once started, runs to
// its end); the entries are deflated on a few threads of its own ahead of the writing (package_zip_deflation.h),
// all joined before it returns. Failures are the broker's codes; the I/O error behind
// "template.package.stage_failed" is kept only for a full disk (stage_failed_text).
#pragma once

#include "file_system/held_folder.h"
#include "support/system_error.h"
#include "template_package_broker/building/package_zip_deflation.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace template_package_broker {

// The code every file-system failure of building and installing reports, a full disk's cause after it.
[[nodiscard]] std::string stage_failed_error(SystemError const& error);
// Drops the error where the caller reports a code of its own choosing.
void discard_io_error(SystemError const& error);

// Whether an entry of these sizes is rewritten stored: uncompressed > 100 * max(compressed, 1), never when the
// product does not fit 64 bits.
[[nodiscard]] bool exceeds_ratio_limit(std::uint64_t uncompressed, std::uint64_t compressed);

// Writes the archive of `package_folder` as the new file `archive` of the held `archive_folder` (nothing may stand
// there yet) and applies the ratio rule, its rewrite too in that folder. The bytes are the same for any `workers`.
[[nodiscard]] std::expected<void, std::string> write_package_zip(std::filesystem::path const& package_folder,
    file_system::HeldFolder const& archive_folder, std::string const& archive, PackageZipWorkers const& workers = {});

namespace building::write_package_zip_detail {

// Appends (package path, file path) for every file below `folder`; links are "template.package.symlink_forbidden",
// names that break the package-path rules their path error. Unsorted.
[[nodiscard]] std::expected<void, std::string> walk(
    std::filesystem::path const& root, std::filesystem::path const& folder, PackageZipEntries& entries);

} // namespace building::write_package_zip_detail

} // namespace template_package_broker
