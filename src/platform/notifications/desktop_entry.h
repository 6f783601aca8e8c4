// The per-user registration of the application with the desktop: a hidden desktop entry named after the
// application identifier, which notification servers use (the "desktop-entry" hint) to show our name and icon
// and whose command line starts the activation-only mode. Written when missing or different, never removed, so
// notifications that are still listed keep their owner. Blocking file work; runs on the activation server's
// thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace notifications::windows_registration {

struct DesktopEntry {
    std::string identifier {};
    std::string display_name {};
    std::optional<std::string> icon_path {};
    std::string executable {};
};

// The entry's text: Type=Application, Name, Icon (only with an icon), Exec (the executable quoted as one
// argument, then "--kelvo-toast-activation") and NoDisplay=true.
[[nodiscard]] std::string desktop_entry_text(DesktopEntry const& entry);

// $XDG_DATA_HOME/applications (~/.local/share/applications when unset), or nothing without either.
[[nodiscard]] std::optional<std::filesystem::path> applications_folder();

// Writes <folder>/<identifier>.desktop unless it already holds exactly this text. Answers whether it wrote.
// Errors: the system's text for a failed folder creation or write.
[[nodiscard]] std::expected<bool, std::string> ensure_desktop_entry(std::filesystem::path const& folder,
                                                                    DesktopEntry const& entry);

// The desktop program a notice's entry starts: the running program when it is `kelvo`, else the `kelvo` in its
// folder or in the folder above (a build's tools/ programs); none when there is no such program, and the entry
// is then left as it is.
[[nodiscard]] std::optional<std::string> desktop_program_for(std::filesystem::path const& running);

// The full path of the running program (/proc/self/exe). Errors: the system's text.
[[nodiscard]] std::expected<std::string, std::string> running_executable();

} // namespace notifications::windows_registration
