#include "attachments/clipboard_files.h"

#include "shell/file_uri_list.h"

#include "file_system/file_system.h"
#include "file_system/file_system_below.h"
#include "platform/private_temp.h"
#include "support/base64.h"
#include "support/str_cat.h"
#include "support/system_error.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"
#include "support/worker_group.h"

#include <sys/stat.h>
#include <unistd.h>

namespace attachments {

namespace fs = std::filesystem;

// The last component by Windows rules, so names are handled the same whichever system the page came from: both
// separators split, "." components vanish, and a name that is empty, only a drive or ends in ".." has none.
static std::optional<std::string_view> final_component(std::string_view name)
{
    if (name.size() == 2 && name[1] == ':' && ((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z'))
        return std::nullopt;
    std::optional<std::string_view> last;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = name.size();
        auto const part = name.substr(start, end - start);
        if (!part.empty() && part != ".")
            last = part;
        start = end + 1;
    }
    if (!last || *last == "..")
        return std::nullopt;
    return last;
}

static bool is_replaced(std::string_view sequence)
{
    if (sequence.size() == 1) {
        auto const c = static_cast<unsigned char>(sequence[0]);
        return c <= 0x1f || c == 0x7f || std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos;
    }
    // U+0080..U+009F, the C1 controls.
    return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xc2 &&
           static_cast<unsigned char>(sequence[1]) <= 0x9f;
}

static std::string_view trim_dots_and_spaces(std::string_view text)
{
    while (!text.empty() && (text.front() == '.' || text.front() == ' '))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == '.' || text.back() == ' '))
        text.remove_suffix(1);
    return text;
}

std::string clipboard_file_name(std::optional<std::string_view> name, std::size_t position)
{
    auto const fallback = str_cat("clipboard-file-", position);
    std::optional<std::string_view> component = name ? final_component(*name) : std::nullopt;
    std::string const candidate = utf8::lossy(string_utils::trim_white_space(component.value_or(fallback)));
    std::string sanitized;
    for (std::size_t at = 0; at < candidate.size();) {
        auto const length = utf8::measure_sequence(candidate, at).length;
        auto const sequence = std::string_view(candidate).substr(at, length);
        sanitized += is_replaced(sequence) ? std::string_view("_") : sequence;
        at += length;
        if (sanitized.size() >= SANITIZED_NAME_STOP_BYTES)
            break;
    }
    auto const result = string_utils::trim_white_space(trim_dots_and_spaces(sanitized));
    if (result.empty() || result == "." || result == "..")
        return fallback;
    return std::string(result);
}

// Removes batches last written more than 7 days ago. Everything is looked at and removed relative to the held
// batch root, so neither a planted link in it nor the root swapped for one after it was opened points the removal
// at another folder; only real directories owned by this user go.
static void sweep_old_batches(int root_fd, fs::path const& batch_root, std::int64_t now_seconds)
{
    auto entries = file_system::list_directory_at(root_fd);
    if (!entries)
        return;
    auto threads = worker_group::folder_walk_group();
    for (auto const& entry : *entries) {
        if (entry.kind != file_system::EntryKind::Directory)
            continue;
        auto const info = file_system::entry_status_at(root_fd, entry.name);
        if (!info || !S_ISDIR(info->st_mode) || info->st_uid != ::getuid())
            continue;
        std::int64_t const age = now_seconds > info->st_mtime ? now_seconds - info->st_mtime : 0;
        if (age > CLIPBOARD_BATCH_MAX_AGE_SECONDS)
            (void)file_system::remove_tree_at(root_fd, entry.name, batch_root / entry.name, threads); // the next call tries again
    }
}

static std::expected<void, std::string> write_new_file(int batch_fd, std::string const& name, std::string_view bytes)
{
    auto created = file_system::create_new_at(batch_fd, name, 0600);
    if (!created)
        return std::unexpected(
            str_cat("create clipboard temp file failed: ", system_error_text(created.error().error_number)));
    if (auto written = file_system::write_all(*created, bytes); !written)
        return std::unexpected(str_cat("write clipboard temp file failed: ", system_error_text(written.error().error_number)));
    return {};
}

std::expected<std::vector<std::string>, std::string>
materialize_clipboard_files_to_temp(fs::path const& private_root, std::vector<ClipboardFilePayload> const& files)
{
    std::vector<std::string> paths;
    if (files.empty())
        return paths;
    if (files.size() > MAX_CLIPBOARD_FILES)
        return std::unexpected(std::string("too many clipboard files"));
    std::uint64_t total_chars = 0;
    for (auto const& file : files) {
        total_chars += file.data_base64.size();
        if (total_chars > MAX_CLIPBOARD_BASE64_CHARS)
            return std::unexpected(std::string("clipboard files are too large"));
    }

    auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto const now_ns = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    auto batch_root = private_temp::private_subfolder(private_root, CLIPBOARD_BATCH_ROOT_NAME);
    if (!batch_root)
        return std::unexpected(str_cat("create clipboard temp dir failed: ", batch_root.error()));
    // NB: Held once, without following a link: the sweep, the new batch and its files all go through this
    // descriptor, so a root swapped after the check above changes nothing that is written or removed.
    auto root = file_system::open_folder_below(private_root, CLIPBOARD_BATCH_ROOT_NAME);
    if (!root)
        return std::unexpected(str_cat("create clipboard temp dir failed: ", system_error_text(root.error().error_number)));
    sweep_old_batches(root->fd(), *batch_root, now_ns / 1'000'000'000);

    auto const batch_name = str_cat(::getpid(), "-", now_ns);
    auto const batch = *batch_root / batch_name;
    if (auto made = file_system::make_directory_at(root->fd(), batch_name, 0700, batch); !made)
        return std::unexpected(str_cat("create clipboard temp dir failed: ", system_error_text(made.error().error_number)));
    auto batch_folder = file_system::open_no_follow_at(root->fd(), batch_name, file_system::Access::Read);
    if (!batch_folder)
        return std::unexpected(
            str_cat("create clipboard temp dir failed: ", system_error_text(batch_folder.error().error_number)));

    std::uint64_t total_bytes = 0;
    for (std::size_t index = 0; index < files.size(); ++index) {
        auto const position = index + 1;
        auto decoded = base64::decode(files[index].data_base64);
        if (!decoded)
            return std::unexpected(str_cat("decode clipboard file failed: ", decoded.error()));
        total_bytes += decoded->size();
        if (total_bytes > MAX_CLIPBOARD_DECODED_BYTES)
            return std::unexpected(std::string("clipboard files are too large"));
        std::string prefix = std::to_string(position);
        if (prefix.size() < 3)
            prefix.insert(0, 3 - prefix.size(), '0');
        auto const name = str_cat(prefix, "-", clipboard_file_name(files[index].name, position));
        if (auto written = write_new_file(batch_folder->fd(), name, *decoded); !written)
            return std::unexpected(written.error());
        paths.push_back(utf8::lossy((batch / name).string()));
    }
    return paths;
}

std::expected<std::vector<std::string>, std::string> materialize_clipboard_files(std::vector<ClipboardFilePayload> const& files)
{
    if (files.empty())
        return std::vector<std::string>{};
    auto root = private_temp::private_temp_folder();
    if (!root)
        return std::unexpected(str_cat("create clipboard temp dir failed: ", root.error()));
    return materialize_clipboard_files_to_temp(*root, files);
}

static std::optional<std::vector<std::string>> listed_paths(shell::ClipboardOffer const& offer)
{
    if (offer.gnome_copied_files) {
        if (auto paths = shell::gnome_copied_files_paths(*offer.gnome_copied_files); !paths.empty())
            return paths;
    }
    if (offer.uri_list) {
        if (auto paths = shell::uri_list_paths(*offer.uri_list); !paths.empty())
            return paths;
    }
    return std::nullopt;
}

std::expected<std::vector<std::string>, std::string>
clipboard_file_paths_to_temp(fs::path const& private_root, shell::ClipboardOffer const& offer)
{
    if (auto paths = listed_paths(offer))
        return std::move(*paths);
    if (!offer.png || offer.png->empty())
        return std::vector<std::string>{};
    return materialize_clipboard_files_to_temp(
        private_root, {{.data_base64 = base64::encode(*offer.png), .name = CLIPBOARD_IMAGE_NAME}});
}

std::expected<std::vector<std::string>, std::string> clipboard_file_paths(shell::ClipboardOffer const& offer)
{
    if (auto paths = listed_paths(offer))
        return std::move(*paths);
    if (!offer.png || offer.png->empty())
        return std::vector<std::string>{};
    // The private folder is made only when there is an image to write into it.
    auto root = private_temp::private_temp_folder();
    if (!root)
        return std::unexpected(str_cat("create clipboard temp dir failed: ", root.error()));
    return materialize_clipboard_files_to_temp(
        *root, {{.data_base64 = base64::encode(*offer.png), .name = CLIPBOARD_IMAGE_NAME}});
}

} // namespace attachments
