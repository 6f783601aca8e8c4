#include "gateway/commands/undo_changes.h"

#include "logging/log_writer.h"
#include "file_system/file_system.h"
#include "runtime/blocking_scope.h"
#include "support/ascii.h"
#include "file_system/atomic_file.h"
#include "support/str_cat.h"
#include "support/system_error.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace gateway_commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view COMPONENT = "workspace-undo";

constexpr std::string_view REQUIRES_PATH = "Undo change requires filePath.";
constexpr std::string_view RELATIVE_ESCAPES = "Undo blocked: relative file path escapes workspace.";
constexpr std::string_view OUTSIDE_WORKSPACE = "Undo blocked: file path is outside the workspace.";
constexpr std::string_view WORKSPACE_REQUIRED = "Undo failed: workspace path is required for relative file path.";
constexpr std::string_view WORKSPACE_NOT_ABSOLUTE = "Undo failed: workspace path must be absolute.";
constexpr std::string_view CURRENT_UNREADABLE
    = "无法读取当前文件，暂时无法撤回。请刷新变更或手动处理该文件后再试。";
constexpr std::string_view CHANGED_OUTSIDE
    = "文件已在 Kelvo 外部被修改。为了避免覆盖你的修改，暂时无法撤回。请刷新变更或手动处理该文件后再试。";
constexpr std::string_view MISSING_BEFORE = "缺少撤回所需的原始文件内容，暂时无法自动恢复。";
constexpr std::string_view PARENT_FAILED = "创建父目录失败：";
constexpr std::string_view RESTORE_FAILED = "恢复文件失败：";
constexpr std::string_view CREATE_WITHOUT_AFTER
    = "无法确认生成文件是否被外部修改，暂时无法撤回。请刷新变更或手动处理该文件后再试。";
constexpr std::string_view CREATED_IS_FOLDER = "生成路径是文件夹，暂时无法自动撤回。请手动处理该路径。";
constexpr std::string_view DELETE_FAILED = "删除生成文件失败：";
constexpr std::string_view UNKNOWN_KIND = "未知的文件变更类型，暂时无法撤回。";

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Splits on both separators, keeping empty pieces so callers can see roots and doubled separators.
std::vector<std::string_view> split_components(std::string_view path)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || is_separator(path[i])) {
            pieces.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return pieces;
}

bool is_drive(std::string_view component)
{
    auto const letter = component.empty() ? '\0' : component[0];
    bool const alpha = ascii::is_alpha(letter);
    return alpha && component.size() >= 2 && component[1] == ':';
}

// A relative path may only name plain components below the working folder: no parent reference, no root
// ("\x", "\\server\share") and no drive ("C:x", "C:\x"), whichever separator is used.
bool relative_path_escapes(std::string_view path)
{
    if (!path.empty() && path[0] == '\\')
        return true;
    auto const pieces = split_components(path);
    if (is_drive(pieces.front()))
        return true;
    for (auto const piece : pieces) {
        if (piece == "..")
            return true;
    }
    return false;
}

bool lies_within(fs::path const& root, fs::path const& candidate)
{
    auto root_it = root.begin();
    auto candidate_it = candidate.begin();
    for (; root_it != root.end(); ++root_it, ++candidate_it) {
        if (root_it->empty() && std::next(root_it) == root.end())
            return true; // a trailing separator on the root
        if (candidate_it == candidate.end() || *root_it != *candidate_it)
            return false;
    }
    return true;
}

// Where the undo works: `resolved` with every existing symlink followed (what is read and written) and `entry`
// with only its folders resolved (the directory entry a delete removes, so a link is removed, not its target).
struct UndoTarget {
    fs::path resolved;
    fs::path entry;
};

std::expected<UndoTarget, std::string_view> resolve_target(
    std::string_view trimmed_path, std::optional<std::string> const& work_dir)
{
    bool const absolute = trimmed_path.front() == '/';
    if (!absolute && relative_path_escapes(trimmed_path))
        return std::unexpected(RELATIVE_ESCAPES);
    auto const blocked = absolute ? OUTSIDE_WORKSPACE : RELATIVE_ESCAPES;

    auto const folder = work_dir ? string_utils::trim_white_space(*work_dir) : std::string_view();
    if (folder.empty())
        return std::unexpected(absolute ? OUTSIDE_WORKSPACE : WORKSPACE_REQUIRED);
    if (folder.front() != '/')
        return std::unexpected(WORKSPACE_NOT_ABSOLUTE);

    auto const root = file_system::resolve_links(fs::path(folder));
    if (!root)
        return std::unexpected(blocked);
    auto lexical = (absolute ? fs::path(trimmed_path) : *root / fs::path(trimmed_path)).lexically_normal().string();
    while (lexical.size() > 1 && lexical.back() == '/')
        lexical.pop_back();
    fs::path const lexical_path(lexical);

    // NB: Every link is resolved, a dangling one and one in the last place included, so a link to a missing
    // file outside the workspace is refused instead of being replaced by the restored file.
    auto resolved = file_system::resolve_links(lexical_path);
    if (!resolved)
        return std::unexpected(blocked);
    UndoTarget target { .resolved = std::move(*resolved), .entry = lexical_path };
    if (lexical_path.has_parent_path() && lexical_path != lexical_path.root_path()) {
        auto folder_resolved = file_system::resolve_links(lexical_path.parent_path());
        if (!folder_resolved)
            return std::unexpected(blocked);
        target.entry = *folder_resolved / lexical_path.filename();
    }
    if (!lies_within(*root, target.resolved) || !lies_within(*root, target.entry))
        return std::unexpected(blocked);
    return target;
}

std::string normalise_kind(std::optional<std::string> const& type)
{
    if (!type)
        return "edit";
    return ascii::to_lower(string_utils::trim_white_space(*type));
}

// The whole file; a missing file reads as empty. Errors carry the system's text. The target's links are already
// resolved, so it is opened without following one and without blocking: a FIFO an agent made in its place is
// refused at once instead of stalling the worker.
std::expected<std::string, std::string> read_current(fs::path const& path)
{
    auto file = file_system::open_no_follow(path, file_system::Access::Read);
    if (!file) {
        if (file.error().error_number == ENOENT)
            return std::string();
        return std::unexpected(system_error_text(file.error().error_number));
    }
    auto const info = file_system::handle_info(*file);
    if (!info)
        return std::unexpected(system_error_text(info.error().error_number));
    if (info->kind == file_system::EntryKind::Directory)
        return std::unexpected(system_error_text(EISDIR));
    if (info->kind != file_system::EntryKind::RegularFile)
        return std::unexpected(std::string("not a regular file"));
    std::string bytes;
    std::array<char, 65536> buffer {};
    for (;;) {
        auto const got = file_system::read_some(*file, buffer);
        if (!got)
            return std::unexpected(system_error_text(got.error().error_number));
        if (*got == 0)
            return bytes;
        bytes.append(buffer.data(), *got);
    }
}

std::expected<void, std::string> restore_before(fs::path const& target, std::string const& before)
{
    // The target's links are resolved, so its folder is opened without following one: a folder swapped for a
    // link since cannot send the restored file elsewhere.
    auto folder = file_system::open_folder_no_follow(target.parent_path(), file_system::MissingFolders::Create);
    if (!folder)
        return std::unexpected(str_cat(PARENT_FAILED, system_error_text(folder.error().error_number)));
    // An edited file keeps its permission bits; a deleted one comes back with the user's usual mode (their umask).
    mode_t mode = atomic_file::user_file_mode();
    struct stat existing {};
    if (::fstatat(folder->fd(), target.filename().c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode))
        mode = existing.st_mode & 07777;
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(before.data());
    auto written = atomic_file::write_file_atomically_in(*folder, target, std::span(bytes, before.size()), mode);
    if (!written)
        return std::unexpected(str_cat(RESTORE_FAILED, system_error_text(written.error().error_number)));
    return {};
}

std::expected<void, std::string> remove_created(UndoTarget const& target)
{
    // NB: The entry's folder was checked by path; it is opened without following a link and the entry is looked
    // at and removed by name in it, so a folder swapped for a link since cannot send the delete outside.
    auto folder = file_system::open_folder_no_follow(target.entry.parent_path(), file_system::MissingFolders::Refuse);
    if (!folder) {
        if (folder.error().error_number == ENOENT)
            return {}; // already gone: nothing left to undo
        return std::unexpected(str_cat(DELETE_FAILED, system_error_text(folder.error().error_number)));
    }
    auto const name = target.entry.filename().string();
    // A link to a folder counts as the folder, and a dangling link as gone; only the link itself is ever removed.
    struct stat metadata {};
    if (::fstatat(folder->fd(), name.c_str(), &metadata, 0) != 0)
        return {};
    if (S_ISDIR(metadata.st_mode))
        return std::unexpected(std::string(CREATED_IS_FOLDER));
    auto removed = file_system::remove_file_at(folder->fd(), name, target.entry);
    if (!removed && removed.error().error_number != ENOENT)
        return std::unexpected(str_cat(DELETE_FAILED, system_error_text(removed.error().error_number)));
    return {};
}

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

} // namespace

std::string undo_path_hash(std::string_view path)
{
    std::uint32_t hash = 0x811C9DC5u;
    for (unsigned char const byte : path) {
        hash ^= byte;
        hash *= 16777619u;
    }
    char text[9];
    std::snprintf(text, sizeof text, "%08x", hash);
    return text;
}

std::string undo_file_name(std::string_view path)
{
    auto pieces = split_components(path);
    std::size_t first = 0;
    if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\')
        first = 4; // "", "", server, share: the share prefix names no file
    else if (is_drive(pieces.front()) && pieces.front().size() == 2)
        first = 1;
    std::string_view last;
    for (std::size_t i = first; i < pieces.size(); ++i) {
        if (!pieces[i].empty() && pieces[i] != ".")
            last = pieces[i];
    }
    if (last.empty() || last == ".." || string_utils::trim_white_space(last).empty())
        return "unknown";
    return std::string(last);
}

std::string sanitize_log_token(std::string_view text)
{
    auto const trimmed = string_utils::trim_white_space(text);
    if (trimmed.size() <= 96)
        return std::string(trimmed);
    auto const continuation = [&](std::size_t at) {
        return (static_cast<unsigned char>(trimmed[at]) & 0xC0) == 0x80;
    };
    // A character cut in two is left out on both sides.
    std::size_t head = 48;
    while (head > 0 && continuation(head))
        --head;
    std::size_t tail = trimmed.size() - 16;
    while (tail < trimmed.size() && continuation(tail))
        ++tail;
    return str_cat(trimmed.substr(0, head), "\u2026", trimmed.substr(tail));
}

std::string undo_change_log_summary(std::string_view file_path, std::optional<std::string> const& type,
    std::optional<std::string> const& before, std::optional<std::string> const& after)
{
    return str_cat("file=", undo_file_name(file_path), " pathHash=", undo_path_hash(file_path),
        " type=", type ? std::string_view(*type) : std::string_view("unknown"), " hasBefore=", before.has_value(),
        " beforeChars=", before ? before->size() : 0, " hasAfter=", after.has_value(),
        " afterChars=", after ? after->size() : 0);
}

void log_undo_info(std::string_view message)
{
    logging::log_with_level(logging::LogLevel::Info, COMPONENT, "undo.info", message);
}

void log_undo_warn(std::string_view message)
{
    logging::log_with_level(logging::LogLevel::Warn, COMPONENT, "undo.warn", message);
}

std::expected<OrderedJson, std::string> undo_change_inner(std::string_view file_path,
    std::optional<std::string> const& before, std::optional<std::string> const& type,
    std::optional<std::string> const& after, std::optional<std::string> const& work_dir)
{
    auto const trimmed = string_utils::trim_white_space(file_path);
    if (trimmed.empty())
        return fail(REQUIRES_PATH);
    auto const target = resolve_target(trimmed, work_dir);
    if (!target)
        return fail(target.error());
    auto const kind = normalise_kind(type);
    auto const name = undo_file_name(trimmed);
    auto const hash = undo_path_hash(trimmed);

    if (after) {
        auto current = read_current(target->resolved);
        if (!current) {
            log_undo_warn(str_cat("undo current read failed file=", name, " pathHash=", hash, " error=",
                current.error()));
            return fail(CURRENT_UNREADABLE);
        }
        // Agent-made binary files cannot be compared with the text the page kept, so they stay undoable.
        bool const binary_creation = kind == "create" && !current->empty() && !utf8::is_valid(*current);
        if (*current != *after && !binary_creation) {
            log_undo_warn(str_cat("undo blocked current mismatch file=", name, " pathHash=", hash,
                " currentBytes=", current->size(), " expectedAfterBytes=", after->size()));
            return fail(CHANGED_OUTSIDE);
        }
    }

    if (kind == "edit" || kind == "delete") {
        if (!before) {
            log_undo_warn(str_cat("undo missing previous content file=", name, " pathHash=", hash, " type=", kind));
            return fail(MISSING_BEFORE);
        }
        if (auto restored = restore_before(target->resolved, *before); !restored)
            return std::unexpected(restored.error());
    } else if (kind == "create") {
        if (!after) {
            log_undo_warn(str_cat("undo create rejected missing after guard file=", name, " pathHash=", hash));
            return fail(CREATE_WITHOUT_AFTER);
        }
        if (auto removed = remove_created(*target); !removed)
            return std::unexpected(removed.error());
    } else {
        return fail(UNKNOWN_KIND);
    }

    OrderedJson result = OrderedJson::object();
    result["filePath"] = std::string(trimmed);
    result["ok"] = true;
    result["status"] = "success";
    result["type"] = kind;
    return result;
}

namespace {

// An item's text field; a value that is not a string counts as absent.
std::optional<std::string> item_text(Json const& item, std::string_view key)
{
    if (!item.is_object())
        return std::nullopt;
    auto const found = item.find(key);
    if (found == item.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// `file_path` stands in only when `filePath` is missing altogether, not when it is null.
std::optional<std::string> item_path(Json const& item)
{
    if (item.is_object() && !item.contains("filePath"))
        return item_text(item, "file_path");
    return item_text(item, "filePath");
}

} // namespace

CommandResult undo_change(CommandContext& context)
{
    auto const session = sanitize_log_token(context.get<std::string>("sessionId"));
    auto const file_path = context.get<std::string>("filePath");
    auto const before = context.get_optional<std::string>("before");
    auto const type = context.get_optional<std::string>("type");
    auto const after = context.get_optional<std::string>("after");
    auto const work_dir = context.get_optional<std::string>("workDir");
    // NB: The file work waits on the disk; the pool starts another worker meanwhile so other commands keep answering.
    runtime::BlockingScope waiting;

    log_undo_info(str_cat("undo_change start sessionId=", session, " ",
        undo_change_log_summary(file_path, type, before, after)));
    auto result = undo_change_inner(file_path, before, type, after, work_dir);
    if (!result) {
        log_undo_warn(str_cat("undo_change failed sessionId=", session, " file=", undo_file_name(file_path),
            " error=", result.error()));
        return command_failure(std::move(result.error()));
    }
    log_undo_info(str_cat("undo_change success sessionId=", session, " file=", undo_file_name(file_path)));
    return std::move(*result);
}

CommandResult undo_all(CommandContext& context)
{
    auto const session = sanitize_log_token(context.get<std::string>("sessionId"));
    auto const& changes = context.value("changes");
    auto const work_dir = context.get_optional<std::string>("workDir");
    runtime::BlockingScope waiting; // as in undo_change

    log_undo_info(str_cat("undo_all start sessionId=", session, " count=", changes.size()));
    std::uint64_t reverted = 0;
    for (std::size_t index = 0; index < changes.size(); ++index) {
        auto const& item = changes[index];
        auto const file_path = item_path(item);
        if (!file_path) {
            log_undo_warn(str_cat("undo_all item missing filePath sessionId=", session, " index=", index));
            return command_failure(std::string(REQUIRES_PATH));
        }
        auto const before = item_text(item, "before");
        auto const type = item_text(item, "type");
        auto const after = item_text(item, "after");
        log_undo_info(str_cat("undo_all item start sessionId=", session, " index=", index, " ",
            undo_change_log_summary(*file_path, type, before, after)));
        auto result = undo_change_inner(*file_path, before, type, after, work_dir);
        if (!result) {
            log_undo_warn(str_cat("undo_all item failed sessionId=", session, " index=", index,
                " file=", undo_file_name(*file_path), " error=", result.error()));
            return command_failure(std::move(result.error()));
        }
        log_undo_info(str_cat("undo_all item success sessionId=", session, " index=", index,
            " file=", undo_file_name(*file_path)));
        ++reverted;
    }
    log_undo_info(str_cat("undo_all success sessionId=", session, " reverted=", reverted));
    OrderedJson result = OrderedJson::object();
    result["ok"] = true;
    result["reverted"] = reverted;
    result["status"] = "success";
    return result;
}

} // namespace gateway_commands
