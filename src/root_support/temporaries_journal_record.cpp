/*
 * Converts journal records to JSON text and back, and tests the nonces and temporary names that go
 * with them. Writing and reading share the same target and nonce tests, so a rule changed in one
 * of those helpers changes both directions. The writer decides the shape of a record: a download
 * carries a pid and whether its target existed, the other writers a nonce. Reading narrows step by
 * step, from size to syntax to writer to fields, and any failure gives no record and no reason.
 */
#include "root_support/temporaries_journal_record.h"

#include "support/json.h"
#include "support/str_cat.h"
#include "support/strict_json.h"
#include "support/utf8.h"

#include <array>
#include <climits>
#include <span>
#include <utility>

namespace user_temporaries {

namespace fs = std::filesystem;

static constexpr std::string_view EXPORT_NONCE_PREFIX = "export_";
static constexpr std::size_t EXPORT_NONCE_DIGITS = 32;
static constexpr std::string_view EXPORT_WRITER = "export";
static constexpr std::string_view DOWNLOAD_WRITER = "download";
static constexpr std::string_view TEMPLATE_SAVE_WRITER = "template-save";
static constexpr std::string_view PAGE_WRITE_WRITER = "page-write";
static constexpr std::size_t MAX_DECIMAL_DIGITS = 20;
static constexpr std::size_t PAGE_WRITE_NONCE_DIGITS = 16;
static constexpr std::array<std::string_view const, 3> NONCE_FIELDS = { "nonce", "target", "writer" };
static constexpr std::array<std::string_view const, 4> DOWNLOAD_FIELDS = { "pid", "target", "targetExisted", "writer" };

static bool is_decimal(std::string_view text)
{
    // The empty text needs its own test, because the search finds no offending character in it
    // either.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_export_nonce(std::string_view nonce)
{
    // The exact length is 7 + 32 = 39 characters. Testing it first also keeps the substr below
    // within the text.
    if (nonce.size() != EXPORT_NONCE_PREFIX.size() + EXPORT_NONCE_DIGITS || !nonce.starts_with(EXPORT_NONCE_PREFIX))
        return false;
    return nonce.substr(EXPORT_NONCE_PREFIX.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Accepts three decimal parts joined by "-". With "12-34-5" the passes see "12", "34" and then "5"
// as the whole rest. "12-34" fails for want of a second "-", and in "1-2-3-4" the last part is
// "3-4", which is not decimal.
bool is_template_save_nonce(std::string_view nonce)
{
    for (int part = 0; part < 3; ++part) {
        auto const end = part < 2 ? nonce.find('-') : nonce.size();
        // Limits the number of digits, not the value; the parts are never converted to numbers
        // here.
        if (end == std::string_view::npos || end > MAX_DECIMAL_DIGITS || !is_decimal(nonce.substr(0, end)))
            return false;
        nonce.remove_prefix(part < 2 ? end + 1 : end);
    }
    return true;
}

bool is_page_write_nonce(std::string_view nonce)
{
    return nonce.size() == PAGE_WRITE_NONCE_DIGITS
        && nonce.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool is_nonce_of(JournalWriter writer, std::string_view nonce)
{
    // Without a default, a writer lacking a case would run into std::unreachable, which is
    // undefined behaviour. A new writer therefore needs a case here and in writer_name, and an
    // entry in KINDS.
    switch (writer) {
    case JournalWriter::Export:
        return is_export_nonce(nonce);
    case JournalWriter::Download:
        // Downloads are identified by pid, so no text counts as a nonce of theirs.
        return false;
    case JournalWriter::TemplateSave:
        return is_template_save_nonce(nonce);
    case JournalWriter::PageWrite:
        return is_page_write_nonce(nonce);
    }
    std::unreachable();
}

static std::string_view writer_name(JournalWriter writer)
{
    switch (writer) {
    case JournalWriter::Export:
        return EXPORT_WRITER;
    case JournalWriter::Download:
        return DOWNLOAD_WRITER;
    case JournalWriter::TemplateSave:
        return TEMPLATE_SAVE_WRITER;
    case JournalWriter::PageWrite:
        return PAGE_WRITE_WRITER;
    }
    std::unreachable();
}

bool is_download_temporary_name(std::string_view name, std::string_view target_name, pid_t pid)
{
    auto const head = str_cat(".", target_name, ".kelvo-download-", pid, "-");
    static constexpr std::string_view TAIL = ".tmp";
    // The length must exceed head and tail together, so at least one character lies between them.
    // This keeps the two from overlapping and the subtraction below from wrapping around.
    if (pid <= 0 || name.size() <= head.size() + TAIL.size() || !name.starts_with(head) || !name.ends_with(TAIL))
        return false;
    return is_decimal(name.substr(head.size(), name.size() - head.size() - TAIL.size()));
}

// An absolute path to a named entry, every component a plain name: what the writers record, and nothing that
// could reach elsewhere through "..".
static bool is_plain_target(std::string_view text)
{
    // A NUL would cut the path short in system calls, and JSON text is UTF-8, so other bytes could
    // not be recorded faithfully.
    if (text.find('\0') != std::string_view::npos || !utf8::is_valid(text))
        return false;
    fs::path const target(text);
    // Refuses "/" and "/a/", which end without a file name.
    if (!target.is_absolute() || !target.has_filename())
        return false;
    for (auto const& part : target.relative_path())
        if (part.empty() || part == "." || part == "..")
            return false;
    return true;
}

std::optional<std::string> journal_record_text(JournalRecord const& record)
{
    // Checked before anything is built, so a target that the reader would refuse is never written
    // out.
    if (!is_plain_target(record.target.native()))
        return std::nullopt;
    Json object = Json::object();
    object["target"] = record.target.native();
    object["writer"] = writer_name(record.writer);
    // Writers with a nonce finish inside this branch; what follows applies to downloads alone.
    if (record.writer != JournalWriter::Download) {
        if (!is_nonce_of(record.writer, record.nonce))
            return std::nullopt;
        object["nonce"] = record.nonce;
        return object.dump();
    }
    if (record.pid <= 0)
        return std::nullopt;
    // The pid is known to be positive here, so the conversion to unsigned cannot wrap.
    object["pid"] = static_cast<std::uint64_t>(record.pid);
    object["targetExisted"] = record.target_existed;
    return object.dump();
}

static std::optional<JournalRecord> read_fields(Json const& value, JournalWriter writer)
{
    using Fields = std::span<std::string_view const>;
    // The two shapes have separate field lists, so a member added to a record must be added to its
    // list as well as to both conversion functions.
    Fields const fields = writer == JournalWriter::Download ? Fields(DOWNLOAD_FIELDS) : Fields(NONCE_FIELDS);
    auto const fields_of = strict_json::Record::open(value, fields);
    if (!fields_of)
        return std::nullopt;
    auto const target = strict_json::required_field(*fields_of, "target", strict_json::read_text);
    if (!target || !is_plain_target(*target))
        return std::nullopt;
    JournalRecord record { .writer = writer, .target = *target };
    if (writer != JournalWriter::Download) {
        auto const nonce = strict_json::required_field(*fields_of, "nonce", strict_json::read_text);
        if (!nonce || !is_nonce_of(writer, *nonce))
            return std::nullopt;
        record.nonce = *nonce;
        return record;
    }
    auto const pid = strict_json::required_field(*fields_of, "pid", strict_json::read_u64);
    auto const existed = strict_json::required_field(*fields_of, "targetExisted", strict_json::read_bool);
    // The range is tested before the cast: 2147483648 does not fit a 32-bit pid_t and could come
    // out negative. Zero is refused as it is when writing.
    if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(INT_MAX) || !existed)
        return std::nullopt;
    record.pid = static_cast<pid_t>(*pid);
    record.target_existed = *existed;
    return record;
}

std::optional<JournalRecord> read_journal_record(std::string_view text)
{
    // Comes before parsing, so oversized text costs no parse.
    if (text.size() > MAX_JOURNAL_RECORD_BYTES)
        return std::nullopt;
    auto const value = strict_json::parse(text, 1);
    if (!value || !value->is_object())
        return std::nullopt;
    // The writer is read loosely first, because it selects the field list that the strict reading
    // needs.
    auto const writer = value->find("writer");
    if (writer == value->end() || !writer->is_string())
        return std::nullopt;
    constexpr std::array KINDS
        = { JournalWriter::Export, JournalWriter::Download, JournalWriter::TemplateSave, JournalWriter::PageWrite };
    // Compares with the names used for writing, so both directions share one spelling. An unknown
    // writer matches none and gives no record.
    for (auto const kind : KINDS)
        if (*writer == writer_name(kind))
            return read_fields(*value, kind);
    return std::nullopt;
}

} // namespace user_temporaries
