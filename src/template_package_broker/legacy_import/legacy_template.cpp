/*
 * Checks an unpacked template folder and records its owner, working in both cases on the one
 * instruction file that instruction_file picks. inspect_template reads the whole file, has
 * read_front_matter split it, requires a title and some instructions, and then looks up each
 * listed attachment on disk. assign_import_owner does not go through the parsed entries:
 * with_owner_line edits the text line by line, so unrelated lines are copied as they are. Neither
 * call depends on the other having run.
 */
#include "template_package_broker/legacy_import/legacy_import.h"

#include "file_system/file_system.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"
#include "template_package_broker/legacy_import/front_matter.h"
#include "template_package_broker/import_transaction/file_guards.h"
#include "template_package_broker/foundation/held_paths.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_path.h"

#include <set>

namespace template_package_broker::legacy_import {

namespace {

constexpr std::string_view LEGACY_BYTE_ORDER_MARK = "\xEF\xBB\xBF";

std::unexpected<std::string> legacy_error(std::string_view code) { return std::unexpected(std::string(code)); }

// TEMPLATE.md when anything answers to that name (links followed, as the author's folder may use them for
// nothing else), else WORKFLOW.md.
std::filesystem::path instruction_file(std::filesystem::path const& folder)
{
    // With an error code, status does not throw; on an error or a missing file the answer is
    // WORKFLOW.md, which may be missing too and then fails when the caller reads it.
    std::error_code error;
    auto const status = std::filesystem::status(folder / "TEMPLATE.md", error);
    if (!error && std::filesystem::exists(status))
        return folder / "TEMPLATE.md";
    return folder / "WORKFLOW.md";
}

std::string_view without_byte_order_marks(std::string_view text)
{
    while (text.starts_with(LEGACY_BYTE_ORDER_MARK))
        text.remove_prefix(LEGACY_BYTE_ORDER_MARK.size());
    return text;
}

std::string_view line_content(std::string_view line)
{
    // Lets "---" match in a CRLF file as well, while with_owner_line copies the line with its own
    // ending.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}

bool is_owner_key_line(std::string_view content)
{
    auto const colon = content.find(':');
    if (colon == std::string_view::npos)
        return false;
    auto const key = string_utils::trim_white_space(content.substr(0, colon));
    return key == "author_user_id" || key == "authorUserId";
}

bool begins_with_white_space(std::string_view content)
{
    return string_utils::is_white_space(utf8::decode(content).value);
}

// Steps 5 and 6 of the inspection: the listed attachment paths, each unique and under "attachments/".
std::expected<std::vector<std::string>, std::string> attachment_paths(FrontMatterMap const& entries)
{
    auto records = read_attachments(entries);
    if (!records)
        return legacy_error(MANIFEST_INVALID);
    std::vector<std::string> paths;
    std::set<std::string> keys;
    for (auto const& record : *records) {
        auto const name = record.find("name");
        // An item without a readable name is ignored, even if it has a path.
        if (name == record.end() || name->second.empty())
            continue;
        auto const path = record.find("path");
        // The name "a.png" without a path gives "attachments/a.png".
        auto const raw = path != record.end() && !path->second.empty() ? path->second : "attachments/" + name->second;
        auto normalized = package::package_path::normalize_entry_path(raw, package::package_path::PACKAGE_DEPTH_LIMIT);
        if (!normalized)
            return std::unexpected(normalized.error());
        // Tested on the normalised form, since that is the path looked up later; two items that
        // share a collision key are refused even when spelled differently.
        if (!normalized->starts_with("attachments/") || !keys.insert(package::package_path::collision_key(*normalized)).second)
            return legacy_error(PATH_INVALID);
        paths.push_back(std::move(*normalized));
    }
    return paths;
}

// Every step of the path looked at without following links; the last one a regular file.
std::expected<void, std::string> check_attachment(std::filesystem::path const& folder, std::string_view path)
{
    auto current = folder;
    // Stays Missing for a path without steps, which is then refused below.
    file_system::EntryKind kind = file_system::EntryKind::Missing;
    for (auto const& step : std::filesystem::path(path)) {
        current /= step;
        auto looked = file_system::entry_kind(current);
        if (!looked || *looked == file_system::EntryKind::Missing)
            return legacy_error(MANIFEST_INVALID);
        // For "attachments/a/b.png" the steps are "attachments", "a" and "b.png". A link at any of
        // them is refused, as a linked folder would lead the lookup elsewhere.
        if (*looked == file_system::EntryKind::Link)
            return legacy_error(SYMLINK_FORBIDDEN);
        kind = *looked;
    }
    if (kind != file_system::EntryKind::RegularFile)
        return legacy_error(MANIFEST_INVALID);
    return {};
}

// The front matter lines with the owner line in place of the old owner entries; nothing without a closing "---".
std::optional<std::string> with_owner_line(std::string_view text, std::string const& owner_line)
{
    std::string result;
    bool front_matter = true;
    // True from an owner key line until the next unindented, non-empty line that is not an owner
    // key.
    bool skipping = false;
    bool first = true;
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto const line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        text.remove_prefix(line.size());
        auto const content = line_content(line);
        // The first line is copied unseen, or its "---" would count as the closing one. After the
        // closing line the body is copied as it is.
        if (first || !front_matter) {
            first = false;
            result += line;
            continue;
        }
        if (content == "---") {
            result += owner_line;
            result += line;
            front_matter = false;
            continue;
        }
        if (content.empty() || begins_with_white_space(content)) {
            if (!skipping)
                result += line;
            continue;
        }
        // From title, author_user_id, an indented line, tags and the closing line, the result
        // keeps title and tags and has the new owner line before the closing one. A second run
        // drops that owner line and writes the same one again.
        skipping = is_owner_key_line(content);
        if (!skipping)
            result += line;
    }
    if (front_matter)
        return std::nullopt;
    return result;
}

} // namespace

std::expected<std::string, std::string> inspect_template(std::filesystem::path const& folder)
{
    auto const file = instruction_file(folder);
    auto bytes = import_transaction::read_regular(file, MAX_LEGACY_FILE_BYTES);
    if (!bytes || !utf8::is_valid(*bytes))
        return legacy_error(MANIFEST_INVALID);
    auto document = read_front_matter(*bytes);
    if (!document)
        return legacy_error(MANIFEST_INVALID);
    auto const title = field(document->entries, "title");
    if (!title || string_utils::trim_white_space(*title).empty())
        return legacy_error(MANIFEST_INVALID);
    // prompt_template is asked only when prompt is missing or unreadable; an empty prompt is a
    // value and blocks it, leaving the body as the remaining source of instructions.
    auto prompt = field(document->entries, "prompt");
    if (!prompt)
        prompt = field(document->entries, "prompt_template");
    bool const prompt_blank = !prompt || string_utils::trim_white_space(*prompt).empty();
    if (prompt_blank && !body_has_instructions(document->body))
        return legacy_error(MANIFEST_INVALID);
    auto paths = attachment_paths(document->entries);
    if (!paths)
        return std::unexpected(paths.error());
    for (auto const& path : *paths) {
        auto checked = check_attachment(folder, path);
        if (!checked)
            return std::unexpected(checked.error());
    }
    return std::string(string_utils::trim_white_space(*title));
}

std::expected<void, std::string> assign_import_owner(std::filesystem::path const& folder, std::string_view owner)
{
    auto const file = instruction_file(folder);
    auto bytes = import_transaction::read_regular(file, MAX_LEGACY_FILE_BYTES);
    if (!bytes)
        return std::unexpected(bytes.error());
    if (!utf8::is_valid(*bytes))
        return legacy_error(MANIFEST_INVALID);
    // dump quotes and escapes the owner, so a quote or line feed in it cannot end the value or
    // start another line, and scalar reads it back as JSON: a"b is written as "a\"b".
    auto const owner_line = "author_user_id: " + Json(std::string(owner)).dump() + "\n";
    auto rewritten = with_owner_line(without_byte_order_marks(*bytes), owner_line);
    // The new text is complete before the file is opened for writing, so a refusal leaves the file
    // as it was.
    if (!rewritten)
        return legacy_error(MANIFEST_INVALID);
    // NB: Replaced in place, keeping the file's own mode; the folder is the import's scratch copy, held so that a
    // link swapped in for it or above it gets no write.
    auto held = hold_folder(folder);
    if (!held)
        return legacy_error(STAGE_FAILED);
    auto opened = held->open_file(file.filename().string(), file_system::Access::ReadWrite);
    if (!opened || !file_system::truncate_file(*opened) || !file_system::write_all(*opened, *rewritten)
        || !file_system::sync_file(*opened))
        return legacy_error(STAGE_FAILED);
    return {};
}

} // namespace template_package_broker::legacy_import
