/*
 * Runs the package builder and the atomic file install for the probe. export_op finds the entry by
 * name; the entry turns path arguments into what the broker call expects and gives back its error
 * text or a JSON value.
 */
#include "export_ops.h"

#include "file_system/file_system.h"
#include "file_system/held_folder.h"
#include "template_package_broker/building/export_file.h"
#include "template_package_broker/building/package_builder.h"

#include <optional>

namespace package_probe {

namespace {

namespace broker = template_package_broker;
using probe_lines::OpResult;
using probe_lines::optional_text_arg;
using probe_lines::text_arg;

OpResult build_v2_archive_op(Json const& args)
{
    // NB: The probe names its folders by path; the builder works in them held, as the program's own builds do.
    std::filesystem::path const archive = text_arg(args, "archivePath");
    std::filesystem::path const work = text_arg(args, "workFolder");
    // The work folder is made here, for its owner only, since it must exist before it can be
    // opened below. The archive's folder is not made, so it has to be there already.
    if (!file_system::make_directories(work, 0700))
        return std::unexpected(std::string("template.package.stage_failed"));
    // Made absolute first because a bare name has no parent: for "out.zip", parent_path() alone is
    // empty, while the absolute path gives the current directory.
    auto const archive_folder = file_system::HeldFolder::open_base(std::filesystem::absolute(archive).parent_path());
    auto const work_folder = file_system::HeldFolder::open_base(std::filesystem::absolute(work));
    if (!archive_folder || !work_folder)
        return std::unexpected(std::string("template.package.stage_failed"));
    // The builder gets the archive's folder and its file name separately. Both verifiers accept
    // everything, so no build fails here because of a connector or skill check.
    auto const built = broker::build_v2_archive({ .template_dir = text_arg(args, "templateDir"),
        .archive_folder = *archive_folder,
        .archive_name = archive.filename().string(),
        .work_folder = *work_folder,
        .export_time = probe_lines::u64_arg(args, "exportTime"),
        .app_version = optional_text_arg(args, "appVersion"),
        .source_local_template_id = optional_text_arg(args, "sourceLocalTemplateId"),
        .connector_verifier = [](auto const&, auto const&) -> std::expected<void, std::string> { return {}; },
        .skill_verifier = [](auto const&, auto const&, auto const&, auto const&) -> std::expected<void, std::string> { return {}; } });
    if (!built)
        return std::unexpected(built.error());
    OrderedJson answer = OrderedJson::object();
    answer["packageDigest"] = built->package_digest;
    answer["dependencyManifestDigest"] = built->dependency_manifest_digest;
    answer["fileCount"] = built->file_count;
    answer["extractedBytes"] = built->extracted_bytes;
    return answer;
}

// The nonce comes from the request, so a script knows it beforehand and can use the same one
// again.
OpResult atomic_install_file_op(Json const& args)
{
    auto const installed = broker::building::export_file::atomic_install_file(
        text_arg(args, "source"), text_arg(args, "target"), text_arg(args, "nonce"));
    if (!installed)
        return std::unexpected(installed.error());
    return nullptr;
}

probe_lines::OpTable const& export_ops()
{
    // Never freed, so the pointers that export_op hands out stay valid until the process ends.
    static auto const& TABLE = *new probe_lines::OpTable {
        { "build_v2_archive", build_v2_archive_op },
        { "atomic_install_file", atomic_install_file_op },
    };
    return TABLE;
}

} // namespace

probe_lines::Op const* export_op(std::string_view op) { return probe_lines::find_op(export_ops(), op); }

} // namespace package_probe
