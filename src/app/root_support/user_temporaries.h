// The journal of temporary siblings that writers make in the user's own folders (a download's ".tmp", an
// export's ".partial" and ".backup"): before making them, a writer records them in a small file of the
// application home's "temporaries" folder, claimed for its process; it drops the record once they are gone.
// What a killed process leaves is settled at the next start (or the next write to the same target): a backup
// whose target is missing is put back, and the recorded temporaries are removed. Nothing else in the user's
// folder is touched, and nothing there is followed: only regular files are renamed or removed.
// Blocking file work; any thread. Settlements are logged at info.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace user_temporaries {

struct Siblings {
    std::filesystem::path target;
    std::vector<std::filesystem::path> temporaries {}; // exact names, in the target's folder
    std::optional<std::filesystem::path> backup {};    // where the old target is moved aside, if anywhere
    // Names "<prefix>...<suffix>" in the target's folder that the writer may make, for a writer that picks its
    // names as it goes. One of them may hold the old target: while the target is missing, they are left alone
    // unless the target was missing when the record was made.
    std::string name_prefix {};
    std::string name_suffix {};
};

// One journal record, dropped when the writer is done (its temporaries removed or renamed into place).
class Record {
public:
    Record() = default;
    ~Record();
    Record(Record&& other) noexcept;
    Record& operator=(Record&& other) noexcept;
    Record(Record const&) = delete;
    Record& operator=(Record const&) = delete;

    // Drops the record now.
    void done();

private:
    friend Record record_siblings(Siblings const& siblings);
    explicit Record(std::filesystem::path path)
        : m_path(std::move(path))
    {
    }
    std::filesystem::path m_path;
};

// Records the siblings before they are made. Best effort: without an application home or when the journal cannot
// be written, the record is empty and the write goes on (it only loses the settlement after a crash).
[[nodiscard]] Record record_siblings(Siblings const& siblings);

// Settles every record whose process no longer runs; with a target, only that target's records.
void settle_leftovers(std::optional<std::filesystem::path> const& target = std::nullopt);

} // namespace user_temporaries
