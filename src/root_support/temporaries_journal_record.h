// The text of one record in the journal of temporaries in the user's folders. The journal lies in the application
// home, where any program of the user can rewrite it, and a record read back decides what is renamed and removed,
// so a record names no file to touch: only the target and what its writer makes its siblings' names from. The
// names are made again from those at settlement, exactly as the writers make them:
//   an export: ".<target name>.<nonce>.partial" and ".<target name>.<nonce>.backup", the nonce "export_" and 32
//   digits 0-9 or a-f;
//   a download: ".<target name>.kelvo-download-<pid>-<decimal>.tmp";
//   a template save: ".template-sync-<nonce>.tmp" and ".template-sync-<nonce>.backup", the nonce three decimals
//   joined by "-";
//   a page write: ".<target name>.tmp-<nonce>", the nonce 16 digits 0-9 or a-f.
// A record is one JSON object read by the strict reader, at most MAX_JOURNAL_RECORD_BYTES:
//   {"nonce":"export_...","target":"/folder/name","writer":"export"}
//   {"pid":123,"target":"/folder/name","targetExisted":true,"writer":"download"}
//   {"nonce":"123-456-7","target":"/folder/TEMPLATE.md","writer":"template-save"}
//   {"nonce":"0123456789abcdef","target":"/folder/name","writer":"page-write"}
// The target is an absolute path without "." or ".." components and with a file name. Any other text, an older
// record that listed its temporaries by path included, reads as nothing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace user_temporaries {

inline constexpr std::size_t MAX_JOURNAL_RECORD_BYTES = 64 * 1024;

enum class JournalWriter {
    Export,
    Download,
    TemplateSave,
    PageWrite,
};

struct JournalRecord {
    JournalWriter writer = JournalWriter::Export;
    std::filesystem::path target;
    std::string nonce {};       // an export's, a template save's or a page write's
    pid_t pid = 0;              // a download's writer
    bool target_existed = true; // a download's: whether the target stood there when the record was made

    bool operator==(JournalRecord const&) const = default;
};

// Whether the text is an export's nonce: "export_" and 32 digits 0-9 or a-f.
[[nodiscard]] bool is_export_nonce(std::string_view nonce);
// Whether the text is a template save's nonce: three decimals of at most 20 digits each, joined by "-".
[[nodiscard]] bool is_template_save_nonce(std::string_view nonce);
// Whether the text is a page write's nonce: 16 digits 0-9 or a-f.
[[nodiscard]] bool is_page_write_nonce(std::string_view nonce);
// Whether the text is a nonce of the writer's form; a download has none.
[[nodiscard]] bool is_nonce_of(JournalWriter writer, std::string_view nonce);
// Whether `name` is one a download by `pid` makes beside `target_name`.
[[nodiscard]] bool is_download_temporary_name(std::string_view name, std::string_view target_name, pid_t pid);

// The record's text; nothing for a record that would not read back (a target that is not valid UTF-8 included).
[[nodiscard]] std::optional<std::string> journal_record_text(JournalRecord const& record);
// The record the text holds; nothing for a torn, over-long or malformed one.
[[nodiscard]] std::optional<JournalRecord> read_journal_record(std::string_view text);

} // namespace user_temporaries
