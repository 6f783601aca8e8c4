// Opening files, folders and web addresses with the desktop's handlers, the open-with choices for a file and
// opening a file with one of them. The choices come from the desktop entries that declare the file's MIME
// type (GIO's application database), then revealing the file in the file manager, always last.
// Any thread: nothing is kept between calls. Opening never waits for the started program; revealing waits for
// the file manager's D-Bus answer, up to RevealOptions::call_timeout.
#pragma once

#include "core/bridge/command_binding.h"
#include "support/json.h"

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace open_paths {

inline constexpr std::string_view REVEAL_OPTION_ID = "reveal";
inline constexpr std::string_view DEFAULT_OPTION_ID = "default";
inline constexpr std::string_view DESKTOP_OPTION_PREFIX = "linux:desktop:";

// One open-with choice, serialised with the keys id, label, kind and isDefault in that order.
struct OpenWithOption {
    std::string id;
    std::string label;
    std::string kind; // "application" or "folder"
    bool is_default = false;

    [[nodiscard]] OrderedJson to_json() const;
    friend bool operator==(OpenWithOption const&, OpenWithOption const&) = default;
};

[[nodiscard]] OpenWithOption reveal_option();

// The adding rule: a blank id, an id already listed, or an application whose label equals an listed
// application's label ignoring ASCII case is dropped; anything else is appended.
void push_open_with_option(std::vector<OpenWithOption>& list, OpenWithOption option);

// True when the text is a scheme (an ASCII letter, then letters, digits, "+", "-", "."), ":" and "//".
[[nodiscard]] bool is_web_address(std::string_view target);

// The trimmed path, which must begin with "/", without "." and ".." components, repeated or trailing "/"; no
// existence test. Errors: "path is required", "cannot open a relative path in the shell; expected an absolute
// path: {trimmed}".
[[nodiscard]] std::expected<std::string, std::string> normalize_shell_path(std::string_view path);

// Opens a web address (trimmed, otherwise unchanged) with the handler of its scheme, or an absolute path
// (normalised) with the default handler of its type. Success means only that the handler was started.
// Errors: the normalisation's, or "failed to open path via GIO: {message}".
[[nodiscard]] std::expected<void, std::string> open_external_path_windows(std::string_view target);

// The desktop entries for the file's type (the default one first, then the recommended, then the rest), then
// the reveal choice. A name without an extension, or whose type can only be guessed uncertainly, has only the
// reveal choice. Never fails.
[[nodiscard]] std::vector<OpenWithOption> open_with_options_for_path(std::string_view path);

struct RevealOptions {
    // How long the file manager may take to answer ShowItems.
    std::chrono::milliseconds call_timeout { 10'000 };
};

// "default": the opener. Anything else is looked up in a fresh listing ("open-with option is no longer
// available"): the reveal choice reveals the normalised path, a desktop entry is started with it as its file.
// Errors also: the normalisation's, "unsupported open-with option", "invalid open-with option id: {}",
// "invalid open-with option path: {}", the launcher's message, and the reveal's.
[[nodiscard]] std::expected<void, std::string> open_path_with(std::string_view path, std::string_view option_id,
                                                              RevealOptions const& reveal = {});

// Shows the file selected in its folder (org.freedesktop.FileManager1.ShowItems); a folder is opened itself.
// When the file manager cannot show it, the parent folder is opened instead. Errors: the normalisation's,
// "path does not exist: {}", and "FileManager1.ShowItems failed for '{}': {}" when the fallback fails too
// (also written to standard error).
[[nodiscard]] std::expected<void, std::string> reveal_path(std::string_view path, RevealOptions const& options = {});

// base64url without padding (RFC 4648 section 5); the decoder refuses "=", "+", "/" and bad lengths.
[[nodiscard]] std::string base64url_encode(std::string_view bytes);
[[nodiscard]] std::expected<std::string, std::string> base64url_decode(std::string_view text);

[[nodiscard]] CommandBindings command_bindings();

} // namespace open_paths
