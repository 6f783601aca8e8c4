// The install journal record, its place beside the template folder, and the looks at the template root.
#include "template_package_broker/installed/install_journal.h"

#include "file_system/file_system.h"
#include "support/ascii.h"
#include "support/json.h"
#include "support/strict_json.h"
#include "support/utf8.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_path.h"

#include <algorithm>
#include <array>

namespace template_package_broker {

// Counted in bytes, which equals characters here because the nonce may hold ASCII only.
static constexpr std::size_t MAX_INSTALL_NONCE_CHARS = 128;

static std::string journal_conflict() { return std::string(INSTALL_CONFLICT); }

std::string install_journal_json(InstallJournal const& journal)
{
    OrderedJson const record { { "schema_version", journal.schema_version }, { "target", journal.target },
        { "partial", journal.partial }, { "backup", journal.backup }, { "replacing", journal.replacing } };
    // Bytes that are not valid UTF-8 are written as the replacement character; the library's
    // default handler would throw. The output is a single line without indentation.
    return record.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::expected<InstallJournal, std::string> read_install_journal(std::string_view text)
{
    static constexpr std::array<std::string_view, 5> KEYS = { "schema_version", "target", "partial", "backup",
        "replacing" };
    auto parsed = strict_json::parse(text, 1);
    // The member count together with the check of each key below means that exactly these five are
    // present, so an unknown member makes the journal a conflict.
    if (!parsed || !parsed->is_object() || parsed->size() != KEYS.size())
        return std::unexpected(journal_conflict());
    for (auto const key : KEYS) {
        if (!parsed->contains(key))
            return std::unexpected(journal_conflict());
    }
    auto const& record = *parsed;
    // Only the range of the version is checked here. Whether it is 1, and whether the names fit
    // the folder, is left to validate_install_journal, which a caller must run before acting on
    // the journal.
    auto version = strict_json::read_u8(record["schema_version"]);
    if (!version || !record["target"].is_string() || !record["partial"].is_string() || !record["backup"].is_string()
        || !record["replacing"].is_boolean())
        return std::unexpected(journal_conflict());
    return InstallJournal { *version, record["target"].get<std::string>(), record["partial"].get<std::string>(),
        record["backup"].get<std::string>(), record["replacing"].get<bool>() };
}

// The folder's own name as text, or nothing when it has none or it is not UTF-8.
static std::optional<std::string> journal_folder_name(std::filesystem::path const& template_dir)
{
    // A path that ends in a slash has an empty filename and so gives nothing.
    auto const name = template_dir.filename().native();
    if (name.empty() || !utf8::is_valid(name))
        return std::nullopt;
    return name;
}

std::expected<std::filesystem::path, std::string> install_journal_path(std::filesystem::path const& template_dir)
{
    auto const name = journal_folder_name(template_dir);
    // A bare relative name has no parent path and is refused, as the journal has to lie beside the
    // folder. For an accepted folder "demo" the file is ".demo.install-journal.json" in the same
    // parent.
    if (!name || !package::package_path::valid_template_directory_id(*name) || template_dir.parent_path().empty())
        return std::unexpected(std::string(PATH_INVALID));
    return template_dir.parent_path() / ("." + *name + ".install-journal.json");
}

std::expected<bool, std::string> install_journal_absent(std::filesystem::path const& template_dir)
{
    auto journal = install_journal_path(template_dir);
    if (!journal)
        return std::unexpected(std::move(journal.error()));
    auto kind = file_system::entry_kind(*journal);
    // A failed look is an error and not "absent", so that a journal that cannot be seen is not
    // taken for a finished install.
    if (!kind)
        return std::unexpected(std::string(MAINTENANCE_RECOVERY_REQUIRED));
    return *kind == file_system::EntryKind::Missing;
}

std::expected<bool, std::string> install_directory_exists(std::filesystem::path const& path)
{
    auto kind = file_system::entry_kind(path);
    if (!kind)
        return std::unexpected(journal_conflict());
    if (*kind == file_system::EntryKind::Missing)
        return false;
    if (*kind == file_system::EntryKind::Directory)
        return true;
    // A file or a link at the path is a conflict. Answering false would tell the caller that the
    // name is free.
    return std::unexpected(journal_conflict());
}

// Dots and slashes are left out, so a nonce cannot add a path step or a further suffix to the
// names built from it.
static bool journal_nonce_char(char c)
{
    return ascii::is_alnum(c) || c == '_' || c == '-';
}

// Ties the journal to this one folder by rebuilding the names it may contain. For the folder
// "demo", a partial of ".demo.ab1.partial" gives the nonce "ab1", and the backup must then be
// exactly ".demo.ab1.backup". The replacing flag is not examined.
std::expected<void, std::string> validate_install_journal(
    InstallJournal const& journal, std::filesystem::path const& template_dir)
{
    constexpr std::string_view PARTIAL_SUFFIX = ".partial";
    auto const name = journal_folder_name(template_dir).value_or(std::string {});
    auto const prefix = "." + name + ".";
    // The length test is needed because prefix and suffix can share a dot: ".demo.partial" starts
    // with ".demo." and ends with ".partial", yet has 13 characters where 6 + 8 = 14 are required.
    // Without the test the subtraction below would wrap.
    if (journal.schema_version != 1 || journal.target != name || !journal.partial.starts_with(prefix)
        || !journal.partial.ends_with(PARTIAL_SUFFIX)
        || journal.partial.size() < prefix.size() + PARTIAL_SUFFIX.size())
        return std::unexpected(journal_conflict());
    auto const nonce = std::string_view(journal.partial)
                           .substr(prefix.size(), journal.partial.size() - prefix.size() - PARTIAL_SUFFIX.size());
    if (nonce.empty() || nonce.size() > MAX_INSTALL_NONCE_CHARS || !std::all_of(nonce.begin(), nonce.end(), journal_nonce_char)
        || journal.backup != prefix + std::string(nonce) + ".backup")
        return std::unexpected(journal_conflict());
    return {};
}

} // namespace template_package_broker
