#include "platform/notifications/desktop_entry.h"

#include "platform/notifications/windows_activation_contract.h"
#include "file_system/file_system_read.h"
#include "file_system/atomic_file.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <unistd.h>

namespace notifications::windows_registration {

// A string value of a desktop entry: the escapes of the key file format, so a name cannot start a new line.
static std::string escape_value(std::string_view text)
{
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        case '\t': escaped += "\\t"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

// One argument of an Exec line: double-quoted, with the characters the format reserves inside quotes
// backslash-escaped, and "%" doubled so no field code is expanded.
static std::string quoted_exec_argument(std::string_view argument)
{
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string desktop_entry_text(DesktopEntry const& entry)
{
    std::string text = "[Desktop Entry]\nType=Application\n";
    text += "Name=" + escape_value(entry.display_name) + "\n";
    if (entry.icon_path)
        text += "Icon=" + escape_value(*entry.icon_path) + "\n";
    text += "Exec=" + escape_value(quoted_exec_argument(entry.executable)) + " "
        + std::string(windows_activation_contract::TOAST_ACTIVATION_SWITCH) + "\n";
    text += "NoDisplay=true\n";
    return text;
}

std::optional<std::filesystem::path> applications_folder()
{
    char const* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home && data_home[0] == '/')
        return std::filesystem::path(data_home) / "applications";
    char const* home = std::getenv("HOME");
    if (!home || !*home)
        return std::nullopt;
    return std::filesystem::path(home) / ".local" / "share" / "applications";
}

static bool file_has_text(std::filesystem::path const& path, std::string const& text)
{
    // A file longer than the text cannot hold it, so no more than the text is read.
    auto const content = file_system::read_regular_file(path, text.size());
    return content && *content == text;
}

std::expected<bool, std::string> ensure_desktop_entry(std::filesystem::path const& folder, DesktopEntry const& entry)
{
    auto const path = folder / (entry.identifier + ".desktop");
    auto const text = desktop_entry_text(entry);
    if (file_has_text(path, text))
        return false;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return std::unexpected(error.message());
    auto written = atomic_file::write_file_atomically(path, text);
    if (!written)
        return std::unexpected(written.error().message());
    return true;
}

std::optional<std::string> desktop_program_for(std::filesystem::path const& running)
{
    constexpr std::string_view DESKTOP_PROGRAM = "kelvo";
    if (running.filename() == DESKTOP_PROGRAM)
        return running.string();
    auto const folder = running.parent_path();
    for (auto const& candidate : {folder / DESKTOP_PROGRAM, folder.parent_path() / DESKTOP_PROGRAM}) {
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return std::nullopt;
}

std::expected<std::string, std::string> running_executable()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::unexpected(error.message());
    return path.string();
}

} // namespace notifications::windows_registration
