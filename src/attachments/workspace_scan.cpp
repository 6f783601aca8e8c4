#include "attachments/workspace_scan.h"

#include "file_system/file_system.h"
#include "platform/known_folders.h"
#include "support/ascii.h"
#include "support/str_cat.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"

#include <algorithm>
#include <array>
#include <map>
#include <system_error>

namespace workspace_scan {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static constexpr std::int64_t DAY_MS = 86'400'000;
static constexpr std::array EXCLUDED_NAMES = {"venv", "dist", "build", "target", "Library", "__pycache__", "node_modules"};
static constexpr std::array CLOUD_FOLDERS = {"OneDrive", "Dropbox", "Google Drive"};

static bool is_excluded(std::string_view name)
{
    return name.starts_with('.') || std::ranges::find(EXCLUDED_NAMES, name) != EXCLUDED_NAMES.end();
}

static std::int64_t to_epoch_ms(fs::file_time_type time)
{
    auto const system = std::chrono::file_clock::to_sys(time);
    return std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
}

// The file's extension as ".ext" with ASCII letters lowered; none without one or for a name that is only a
// leading-dot name.
static std::optional<std::string> extension_of(std::string const& name)
{
    auto const dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return std::nullopt;
    std::string ext = "." + name.substr(dot + 1);
    if (!utf8::is_valid(ext))
        return std::nullopt;
    return ascii::to_lower(ext);
}

static std::vector<fs::path> cloud_roots(fs::path const& profile)
{
    std::vector<fs::path> roots;
    std::error_code error;
    for (auto const* name : CLOUD_FOLDERS)
        if (fs::is_directory(profile / name, error))
            roots.push_back(profile / name);
    fs::directory_iterator it(profile, error);
    if (error)
        return roots;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        if (utf8::lossy(it->path().filename().string()).starts_with("OneDrive - ") && it->is_directory(error))
            roots.push_back(it->path());
    }
    return roots;
}

// One candidate's counts; none when it is dropped (unreadable, too many entries, nothing counted, too low).
static std::optional<FolderResult> scan_candidate(fs::path const& folder, std::string const& name,
                                                  ScanInput const& input, Clock::time_point deadline)
{
    auto const now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    if (now_ms < 0)
        return std::nullopt;
    std::int64_t const limit_7d = now_ms - 7 * DAY_MS;
    std::int64_t const limit_30d = now_ms - 30 * DAY_MS;
    std::int64_t const limit_90d = now_ms - 90 * DAY_MS;

    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error)
        return std::nullopt;
    FolderResult result{.path = utf8::lossy(folder.string()), .name = name};
    std::map<std::string, std::uint32_t> tallies;
    std::vector<std::string> tally_order;
    std::size_t entries = 0;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error || Clock::now() >= deadline)
            break;
        if (++entries > MAX_CANDIDATE_ENTRIES)
            return std::nullopt;
        // Kinds come from the listing itself, never following a link.
        auto const status = it->symlink_status(error);
        if (error || fs::is_directory(status) || fs::is_symlink(status))
            continue;
        auto ext = extension_of(it->path().filename().string());
        if (!ext)
            continue;
        if (std::ranges::find(input.primary_exts, *ext) != input.primary_exts.end()) {
            ++result.primary_count;
            if (tallies[*ext]++ == 0)
                tally_order.push_back(*ext);
        } else if (std::ranges::find(input.secondary_exts, *ext) != input.secondary_exts.end()) {
            ++result.secondary_count;
        } else {
            continue;
        }
        auto const written = it->last_write_time(error);
        if (error)
            continue;
        auto const ms = to_epoch_ms(written);
        if (ms <= 0)
            continue;
        if (ms > limit_7d)
            ++result.recent_7d;
        else if (ms > limit_30d)
            ++result.recent_30d;
        else if (ms > limit_90d)
            ++result.recent_90d;
        result.most_recent_mtime_ms = std::max(result.most_recent_mtime_ms.value_or(ms), ms);
    }
    if (result.primary_count == 0 && result.secondary_count == 0)
        return std::nullopt;
    result.score = 0.3 * result.recent_90d +
                   (1.5 * result.recent_30d + (3.0 * result.recent_7d + (result.secondary_count + 2.0 * result.primary_count)));
    if (result.score < MIN_SCORE)
        return std::nullopt;
    result.dominant_type = "mixed";
    std::uint32_t best = 0;
    for (auto const& ext : tally_order)
        if (tallies[ext] > best) {
            best = tallies[ext];
            result.dominant_type = ext;
        }
    return result;
}

std::vector<FolderResult> scan_roots(std::vector<fs::path> roots, ScanInput const& input, ScanLimits limits)
{
    auto const deadline = Clock::now() + limits.budget;
    std::ranges::sort(roots);
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());

    std::vector<FolderResult> found;
    bool out_of_time = false;
    for (auto const& root : roots) {
        if (out_of_time || Clock::now() >= deadline)
            break;
        std::error_code error;
        fs::directory_iterator it(root, error);
        if (error)
            continue;
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error)
                break;
            if (Clock::now() >= deadline) {
                out_of_time = true;
                break;
            }
            auto const name = it->path().filename().string();
            if (!utf8::is_valid(name) || is_excluded(name) || !it->is_directory(error))
                continue;
            if (auto result = scan_candidate(it->path(), name, input, deadline))
                found.push_back(std::move(*result));
        }
    }
    std::ranges::stable_sort(found, std::ranges::greater{}, &FolderResult::score);
    if (found.size() > MAX_SUGGESTIONS)
        found.resize(MAX_SUGGESTIONS);
    return found;
}

std::vector<FolderResult> scan_workspace_folders(ScanInput const& input, ScanLimits limits)
{
    std::vector<fs::path> roots;
    for (auto folder : {known_folders::Folder::Documents, known_folders::Folder::Desktop, known_folders::Folder::Downloads})
        if (auto path = known_folders::known_folder(folder))
            roots.push_back(std::move(*path));
    if (input.scan_cloud)
        if (auto profile = known_folders::profile_folder())
            for (auto& root : cloud_roots(*profile))
                roots.push_back(std::move(root));
    return scan_roots(std::move(roots), input, limits);
}

std::expected<std::string, std::string> create_workspace_folder()
{
    auto desktop = known_folders::known_folder(known_folders::Folder::Desktop);
    if (!desktop)
        return std::unexpected(std::string("Desktop folder not found"));
    auto const folder = *desktop / DEFAULT_WORKSPACE_FOLDER_NAME;
    if (auto made = file_system::make_directories(folder, 0777); !made)
        return std::unexpected(str_cat("failed to create folder: ", system_error_text(made.error().error_number)));
    return utf8::lossy(folder.string());
}

static bool is_refused_name_char(char32_t c)
{
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f))
        return true;
    return std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos;
}

static bool is_valid_project_name(std::string_view name)
{
    if (name.empty() || name == "." || name == ".." || name.ends_with('.'))
        return false;
    // Only ASCII bytes and the two-byte C1 controls (U+0080..U+009F: C2 80..C2 9F) can be refused.
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto const byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x80 && is_refused_name_char(byte))
            return false;
        if (byte == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f)
            return false;
    }
    return true;
}

std::expected<std::string, std::string> create_desktop_project_folder(std::string_view name)
{
    auto const trimmed = string_utils::trim_white_space(name);
    if (!is_valid_project_name(trimmed))
        return std::unexpected(std::string("invalid project folder name"));
    auto desktop = known_folders::known_folder(known_folders::Folder::Desktop);
    if (!desktop)
        return std::unexpected(std::string("Desktop folder not found"));
    auto const folder = *desktop / std::string(trimmed);
    if (auto made = file_system::make_directory(folder, 0777); !made)
        return std::unexpected(str_cat("failed to create folder: ", system_error_text(made.error().error_number)));
    return utf8::lossy(folder.string());
}

OrderedJson to_ordered_json(FolderResult const& result)
{
    OrderedJson record = OrderedJson::object();
    record["path"] = result.path;
    record["name"] = result.name;
    record["score"] = result.score;
    record["primary_count"] = result.primary_count;
    record["secondary_count"] = result.secondary_count;
    record["dominant_type"] = result.dominant_type;
    record["most_recent_mtime_ms"] = result.most_recent_mtime_ms ? OrderedJson(*result.most_recent_mtime_ms) : OrderedJson();
    record["recent_7d"] = result.recent_7d;
    record["recent_30d"] = result.recent_30d;
    record["recent_90d"] = result.recent_90d;
    return record;
}

} // namespace workspace_scan
