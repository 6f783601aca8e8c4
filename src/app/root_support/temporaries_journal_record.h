// The text of one record in the journal of temporaries in the user's folders. The journal lies in the application
// home, where any program of the user can rewrite it, and a record read back decides what is renamed and removed,
// so the reader is strict: fields each ended by a NUL (which no path holds), in order the target (an absolute
// path), the backup (empty for none), the name prefix, the name suffix, "1" or "0" for whether the target existed
// when the record was made, then the exact temporaries; at most MAX_JOURNAL_RECORD_BYTES in all.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace user_temporaries {

inline constexpr std::size_t MAX_JOURNAL_RECORD_BYTES = 64 * 1024;

struct JournalRecord {
    std::filesystem::path target;
    std::optional<std::filesystem::path> backup {};
    std::string name_prefix {};
    std::string name_suffix {};
    bool target_existed = true;
    std::vector<std::filesystem::path> temporaries {};

    bool operator==(JournalRecord const&) const = default;
};

[[nodiscard]] std::string journal_record_text(JournalRecord const& record);
// The record the text holds; nothing for a torn, over-long or malformed one.
[[nodiscard]] std::optional<JournalRecord> read_journal_record(std::string_view text);

} // namespace user_temporaries
