// The dependency manifest of a marketplace template read without installing it: the package archive downloaded
// and proved against its SHA-256, then its "template-dependencies.json" proved against the announced digest and
// parsed on a blocking-pool thread. Nothing is written to disk. Blocks the calling thread; any thread.
#pragma once

#include "auth/corvenath/tovrel_api/template_package_download.h"
#include "support/json.h"

#include <expected>
#include <string>

namespace runtime {
class Runtime;
}

namespace auth_corvenath {

// The manifest as the archive holds it (any JSON value). Errors: the download's texts unchanged (a prefixed or
// malformed SHA-256 sends nothing), the manifest reader's texts unchanged, "template.package.preview_failed" when
// the reading task ended without a result.
[[nodiscard]] std::expected<Json, std::string>
corvenath_tovrel_template_dependency_manifest(runtime::Runtime& runtime, TemplatePackageDownload download,
                                              std::string expected_dependency_manifest_digest);

} // namespace auth_corvenath
