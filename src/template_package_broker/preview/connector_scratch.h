// A verification scratch folder begun before the capture it will check, so the connector's package is written into
// it while it is read (read_connector_file's copy) rather than after: its folders and an empty package file, made as
// materialize makes them. The rest of the tree is written by verify_copy. Removed, with whatever it holds, when
// dropped. Blocking; the caller's worker.
#pragma once

#include "file_system/file_system.h"
#include "file_system/held_folder.h"
#include "template_package_broker/foundation/work_folders.h"
#include "template_package_broker/package/dependency_validation.h"
#include "template_package_broker/preview/connector_preview_cache.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace template_package_broker::preview::connector_preview {

class ScratchCopy {
public:
    // A folder of `work_folder` named by a fresh "connector-preview" reference, holding the new package file of
    // `dependency_id`; nothing when any of it cannot be made (what was made is removed), so the ordinary
    // verification runs and meets the same trouble.
    [[nodiscard]] static std::optional<ScratchCopy> begin(
        std::filesystem::path const& work_folder, std::string const& dependency_id);

    ScratchCopy(ScratchCopy&& other) noexcept;
    ScratchCopy& operator=(ScratchCopy&&) = delete;
    ScratchCopy(ScratchCopy const&) = delete;
    ~ScratchCopy();

    // The scratch folder itself, held, and its path, for the check and the Gateway only.
    [[nodiscard]] file_system::HeldFolder const& folder() const { return m_folder; }
    [[nodiscard]] std::filesystem::path root() const { return m_entry ? m_entry->path() : std::filesystem::path {}; }
    [[nodiscard]] std::string const& package_key() const { return m_package_key; }
    [[nodiscard]] file_system::FileHandle const& package_file() const { return m_package; }

    // The package file holds the captured package whole: it is closed and verify_copy may use the folder.
    void package_written();
    [[nodiscard]] bool holds_package() const { return m_holds_package; }

private:
    ScratchCopy(WorkEntry entry, file_system::HeldFolder folder, std::string package_key, file_system::FileHandle package);

    std::optional<WorkEntry> m_entry; // nothing once moved from
    file_system::HeldFolder m_folder;
    std::string m_package_key;
    file_system::FileHandle m_package;
    bool m_holds_package = false;
};

// verify's steps in a scratch copy that holds the snapshot's package (holds_package): the other files written beside
// it and the tree checked. The folder goes with the scratch copy, whatever the outcome.
[[nodiscard]] std::expected<void, std::string> verify_copy(
    Snapshot const& snapshot, ScratchCopy const& scratch, ConnectorVerifier const& verifier);

} // namespace template_package_broker::preview::connector_preview
