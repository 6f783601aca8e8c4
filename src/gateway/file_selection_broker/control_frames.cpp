#include "gateway/file_selection_broker/control_frames.h"

namespace file_selection_broker {

namespace {

Json control_frame(std::string_view name, std::string_view reference, std::string_view path, std::uint64_t expires_at)
{
    return Json {
        { "type", "control" },
        { "name", name },
        { "ref", reference },
        { "path", path },
        { "expiresAt", expires_at },
    };
}

} // namespace

Json build_package_source_ref_control_frame(std::string_view reference, std::string_view path, std::uint64_t expires_at)
{
    return control_frame("package.source_ref", reference, path, expires_at);
}

Json build_package_export_ref_control_frame(std::string_view reference, std::string_view path, std::uint64_t expires_at)
{
    return control_frame("package.export_ref", reference, path, expires_at);
}

void attach_enterprise_package_source(Json& frame, EnterprisePackageSource const& source)
{
    if (!frame.is_object())
        return;
    Json lineage {
        { "resourceId", source.resource_id },
        { "releaseRef", source.release_ref },
        { "installedPackageDigest", source.package_digest },
    };
    if (source.installed_version_no)
        lineage["installedVersionNo"] = *source.installed_version_no;
    frame["originKind"] = "kelvo_enterprise";
    frame["expectedPackageDigest"] = source.package_digest;
    frame["packageLineage"] = std::move(lineage);
}

} // namespace file_selection_broker
