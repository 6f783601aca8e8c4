#include "auth/corvenath/tovrel_api/template_dependency_manifest.h"

#include "auth/corvenath/tovrel_api/request_rules.h"
#include "runtime/run_blocking.h"
#include "template_package_broker/package/downloaded_manifest.h"

#include <span>

namespace auth_corvenath {

std::expected<Json, std::string>
corvenath_tovrel_template_dependency_manifest(runtime::Runtime& runtime, TemplatePackageDownload download,
                                              std::string expected_dependency_manifest_digest)
{
    auto archive = download_template_package_bytes(std::move(download), tovrel_allow_list_rules());
    if (!archive)
        return std::unexpected(std::move(archive.error()));
    try {
        return runtime::run_blocking(runtime, [&]() -> std::expected<Json, std::string> {
            auto const bytes = std::span(reinterpret_cast<std::uint8_t const*>(archive->data()), archive->size());
            return template_package_broker::read_downloaded_dependency_manifest(bytes, expected_dependency_manifest_digest);
        });
    } catch (...) {
        // NB: The reading task's own failure is no answer about the package; the interface learns only that the
        // preview could not be made.
        return std::unexpected(std::string("template.package.preview_failed"));
    }
}

} // namespace auth_corvenath
