// The journal of temporary siblings that writers make in the user's own folders (a download's ".tmp", an
// export's ".partial" and ".backup", a template save's ".tmp" and ".backup", a page write's ".tmp-<hex>"): before
// making them, a writer records its target and what it makes their names from in a small file of the application
// home's "temporaries" folder, claimed for its process; it drops the record once they are gone. What a killed
// process leaves is settled at the next start (or the next write to the same target): in the target's folder,
// opened without following a link, a backup is put back while the new file was never placed (an export's partial
// is still there, a saved template's target is missing) and removed once it was, and the temporaries are
// removed. Only the names the writers make are touched, each only as a regular file; a record naming anything
// else is dropped. A record whose folder cannot be reached (an unmounted drive, a read-only one) or whose step
// fails is kept for the next start.
// Blocking file work; any thread. Settlements are logged at info.
#pragma once

#include "file_system/file_system.h"
#include "support/system_error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace user_temporaries {

// One journal record, dropped when the writer is done (its temporaries removed or renamed into place).
class Record {
public:
    Record() = default;
    // The record `name` in the open journal folder; `shown` names it for the write-step hook.
    Record(file_system::FileHandle folder, std::string name, std::filesystem::path shown)
        : m_folder(std::move(folder))
        , m_name(std::move(name))
        , m_shown(std::move(shown))
    {
    }
    ~Record();
    Record(Record&& other) noexcept;
    Record& operator=(Record&& other) noexcept;
    Record(Record const&) = delete;
    Record& operator=(Record const&) = delete;

    // Drops the record now.
    void done();

private:
    file_system::FileHandle m_folder;
    std::string m_name;
    std::filesystem::path m_shown;
};

// Records an export's partial and backup, ".<target name>.<nonce>.partial" and ".backup", before they are made;
// the nonce is "export_" and 32 digits 0-9 or a-f. Best effort: without an application home, for another nonce
// or when the journal cannot be written, the record is empty and the write goes on (it only loses the settlement
// after a crash).
[[nodiscard]] Record record_export_siblings(std::filesystem::path const& target, std::string_view nonce);
// Records this process's download temporaries beside the target, ".<target name>.kelvo-download-<pid>-<n>.tmp",
// whatever names it picks as it goes; best effort as above.
[[nodiscard]] Record record_download_siblings(std::filesystem::path const& target);

// Records a template save's temporary and backup, ".template-sync-<nonce>.tmp" and ".backup", before they are made;
// the nonce is three decimals joined by "-". Best effort as above. At settlement the backup is put back while the
// target is missing (the new text was never placed) and removed otherwise, and the temporary is removed.
[[nodiscard]] Record record_template_save_siblings(std::filesystem::path const& target, std::string_view nonce);

// Writes `bytes` over `target` in its open folder as atomic_file::write_file_atomically_in does, with the
// temporary sibling ".<target name>.tmp-<16 hex digits>" recorded before it is made, so the one a killed write
// leaves goes at the next start; the record is dropped when the write ends, whatever its outcome.
[[nodiscard]] std::expected<void, SystemError> write_file_atomically_in(file_system::FileHandle const& folder,
    std::filesystem::path const& target, std::span<std::uint8_t const> bytes, mode_t mode);

// Settles every record whose process no longer runs; with a target, only that target's records.
void settle_leftovers(std::optional<std::filesystem::path> const& target = std::nullopt);

} // namespace user_temporaries
