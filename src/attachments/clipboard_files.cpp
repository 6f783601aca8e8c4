#include "attachments/clipboard_files.h"

#include "shell/file_uri_list.h"

#include "file_system/file_system.h"
#include "platform/private_temp.h"
#include "support/base64.h"
#include "support/str_cat.h"
#include "support/system_error.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

// Removes batches last written more than 7 days ago. Only real directories owned by this user go: a link is never
// followed, so a planted link cannot point the removal at another folder.
static void sweep_old_batches(fs::path const& batch_root, std::int64_t now_seconds)
{
    std::error_code error;
    fs::directory_iterator it(batch_root, error);
    if (error)
        return;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            return;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
            continue;
        std::int64_t const age = now_seconds > info.st_mtime ? now_seconds - info.st_mtime : 0;
        if (age > CLIPBOARD_BATCH_MAX_AGE_SECONDS) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
}

static std::expected<void, std::string> write_new_file(fs::path const& path, std::string_view bytes)
{
    auto created = file_system::create_new(path, 0600);
    if (!created)
        return std::unexpected(
            str_cat("create clipboard temp file failed: ", system_error_text(created.error().error_number)));
    int const fd = created->release();
    while (!bytes.empty()) {
        auto const written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            int const saved = written < 0 ? errno : EIO;
            ::close(fd);
            return std::unexpected(str_cat("write clipboard temp file failed: ", system_error_text(saved)));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd) != 0)
        return std::unexpected(str_cat("write clipboard temp file failed: ", system_error_text(errno)));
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
    sweep_old_batches(*batch_root, now_ns / 1'000'000'000);

    auto const batch = *batch_root / str_cat(::getpid(), "-", now_ns);
    if (::mkdir(batch.c_str(), 0700) != 0)
        return std::unexpected(str_cat("create clipboard temp dir failed: ", system_error_text(errno)));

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
        auto const path = batch / str_cat(prefix, "-", clipboard_file_name(files[index].name, position));
        if (auto written = write_new_file(path, *decoded); !written)
            return std::unexpected(written.error());
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            paths.push_back(utf8::lossy(path.string()));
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
