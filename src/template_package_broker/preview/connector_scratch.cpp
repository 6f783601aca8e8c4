#include "template_package_broker/preview/connector_scratch.h"

#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/work_folders.h"
#include "template_package_broker/import_transaction/file_guards.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/preview/connector_preview.h"

#include <cassert>
#include <sys/stat.h>
#include <cerrno>
#include <utility>

namespace fs = std::filesystem;

namespace template_package_broker::preview::connector_preview {

namespace {

constexpr mode_t CONNECTOR_PREVIEW_FOLDER_MODE = 0700;

std::unexpected<std::string> scratch_error(std::string_view code)
{
    return std::unexpected(std::string(code));
}

// A file of the scratch tree below the held folder: its folders made private (0700) where missing, each opened
// without following a link, and the file created new (nothing may stand there, a link included) and written, not
// flushed. The tree lives only while the connector is checked or configured and is removed right after, so a
// flush would only make the disk write 100 MiB that nobody reads back after a crash.
std::expected<void, std::string> write_scratch_file(
    file_system::HeldFolder const& folder, fs::path const& below, std::string_view bytes)
{
    auto const parent = folder.folder_below(below.parent_path(), file_system::MissingFolders::Create, CONNECTOR_PREVIEW_FOLDER_MODE);
    if (!parent)
        return scratch_error(STAGE_FAILED);
    auto file = parent->create_file(below.filename().string(), import_transaction::IMPORT_FILE_MODE);
    if (!file || !file_system::write_all(*file, bytes))
        return scratch_error(STAGE_FAILED);
    return {};
}

// materialize, leaving out the content under `written` (empty: none), which the folder already holds.
std::expected<void, std::string> materialize_except(
    Snapshot const& snapshot, file_system::HeldFolder const& folder, std::string_view written)
{
    for (auto const& [key, bytes] : snapshot.contents) {
        if (!fs::path(key).has_parent_path())
            return scratch_error(PATH_INVALID);
        if (key == written)
            continue;
        if (auto written_now = write_scratch_file(folder, fs::path(key), bytes); !written_now)
            return written_now;
    }
    return write_scratch_file(folder, "template-dependencies.json", snapshot.dependency_manifest);
}

// The materialised tree in `scratch` checked as any template tree is, against the snapshot's own file records.
std::expected<void, std::string> check_scratch_tree(
    Snapshot const& snapshot, fs::path const& scratch, ConnectorVerifier const& verifier)
{
    PackageFileMap proofs;
    for (auto const& file : snapshot.files)
        proofs.emplace(file.path, TemplatePackageFile { file.path, file.size, file.sha256 });
    SkillVerifier const no_skills = [](fs::path const&, std::string const&, std::string const&,
                                        std::vector<std::string> const&) -> std::expected<void, std::string> {
        return scratch_error(MANIFEST_INVALID);
    };
    return validate_dependency_manifest_with_proofs(
        snapshot.dependency_manifest, proofs, scratch, verifier, no_skills, nullptr);
}

} // namespace

std::expected<void, std::string> materialize(Snapshot const& snapshot, file_system::HeldFolder const& folder)
{
    return materialize_except(snapshot, folder, {});
}

std::expected<void, std::string> verify(Snapshot const& snapshot, fs::path const& work_folder, ConnectorVerifier const& verifier)
{
    auto const claimed = claim_work_entry(work_folder / opaque_ref("connector-preview"));
    if (!claimed)
        return std::unexpected(claimed.error());
    auto const scratch = claimed->parent.make_folder(claimed->name, CONNECTOR_PREVIEW_FOLDER_MODE);
    auto result = scratch ? materialize(snapshot, *scratch) : scratch_error(STAGE_FAILED);
    // NB: The tree is written through its held folder; its check and the verifier (the Gateway, another process)
    // are handed the entry's path, which the Gateway reports and checks as the scratch folder's own.
    if (result)
        result = check_scratch_tree(snapshot, claimed->path(), verifier);
    remove_owned_work_entry(*claimed);
    return result;
}

std::optional<ScratchCopy> ScratchCopy::begin(fs::path const& work_folder, std::string const& dependency_id)
{
    auto const root = work_folder / opaque_ref("connector-preview");
    auto key = "dependencies/" + dependency_id + "/package.kelvo-connector";
    fs::path const target(key);
    // A fresh reference names the folder, so whatever stands there after a failure is this call's own. It is made
    // and filled through its held parent, so a link swapped in on the way leads nowhere.
    auto const claimed = claim_work_entry(root);
    if (!claimed)
        return std::nullopt;
    auto folder = claimed->parent.make_folder(claimed->name, S_IRWXU);
    auto const below = folder ? folder->folder_below(target.parent_path(), file_system::MissingFolders::Create, S_IRWXU)
                              : std::expected<file_system::HeldFolder, SystemError>(std::unexpected(folder.error()));
    auto file = below ? below->create_file(target.filename().string(), import_transaction::IMPORT_FILE_MODE)
                      : std::expected<file_system::FileHandle, SystemError>(std::unexpected(below.error()));
    if (!file) {
        remove_owned_work_entry(*claimed);
        return std::nullopt;
    }
    return ScratchCopy(*claimed, std::move(*folder), std::move(key), std::move(*file));
}

ScratchCopy::ScratchCopy(
    WorkEntry entry, file_system::HeldFolder folder, std::string package_key, file_system::FileHandle package)
    : m_entry(std::move(entry))
    , m_folder(std::move(folder))
    , m_package_key(std::move(package_key))
    , m_package(std::move(package))
{
}

ScratchCopy::ScratchCopy(ScratchCopy&& other) noexcept
    : m_entry(std::exchange(other.m_entry, std::nullopt))
    , m_folder(std::move(other.m_folder))
    , m_package_key(std::move(other.m_package_key))
    , m_package(std::move(other.m_package))
    , m_holds_package(std::exchange(other.m_holds_package, false))
{
}

ScratchCopy::~ScratchCopy()
{
    m_package.close();
    if (m_entry)
        remove_owned_work_entry(*m_entry);
}

void ScratchCopy::package_written()
{
    m_package.close();
    m_holds_package = true;
}

std::expected<void, std::string> verify_copy(
    Snapshot const& snapshot, ScratchCopy const& scratch, ConnectorVerifier const& verifier)
{
    assert(scratch.holds_package() && "only a scratch copy holding the package is verified in place");
    auto result = materialize_except(snapshot, scratch.folder(), scratch.package_key());
    if (result)
        result = check_scratch_tree(snapshot, scratch.root(), verifier);
    return result;
}

} // namespace template_package_broker::preview::connector_preview
