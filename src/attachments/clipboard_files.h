// Files pasted into the page travel as base64 text; these are written into a fresh private batch folder under
// <temp>/kelvo-<uid>/kelvo-clipboard-files and their paths answered for the composer to attach. Batches older
// than 7 days are swept on each call. Blocking disk work; the command-handling thread.
#pragma once

#include "shell/clipboard_offer.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace attachments {

struct ClipboardFilePayload {
    std::string data_base64 = {};
    std::optional<std::string> name = {};
};

inline constexpr char CLIPBOARD_BATCH_ROOT_NAME[] = "kelvo-clipboard-files";
inline constexpr std::size_t MAX_CLIPBOARD_FILES = 64;
inline constexpr std::uint64_t MAX_CLIPBOARD_DECODED_BYTES = 536'870'912;
inline constexpr std::uint64_t MAX_CLIPBOARD_BASE64_CHARS = 4 * (MAX_CLIPBOARD_DECODED_BYTES / 3 + 2);
inline constexpr std::size_t SANITIZED_NAME_STOP_BYTES = 180;
inline constexpr std::int64_t CLIPBOARD_BATCH_MAX_AGE_SECONDS = 604'800;

// The file's name inside its batch without the numeric prefix: the final component of `name` made safe on any
// disk, else "clipboard-file-<position>".
[[nodiscard]] std::string clipboard_file_name(std::optional<std::string_view> name, std::size_t position);

// The whole call; `private_root` is the user's private temporary folder (the batch root is made inside it).
[[nodiscard]] std::expected<std::vector<std::string>, std::string>
materialize_clipboard_files_to_temp(std::filesystem::path const& private_root,
                                    std::vector<ClipboardFilePayload> const& files);

// As above, in the user's private temporary folder.
[[nodiscard]] std::expected<std::vector<std::string>, std::string>
materialize_clipboard_files(std::vector<ClipboardFilePayload> const& files);

inline constexpr char CLIPBOARD_IMAGE_NAME[] = "clipboard-image.png";

// The local paths of the offer's file lists (the file manager's own list first); when they name none, its image
// written as one PNG into a fresh batch in `private_root`, as materialize_clipboard_files_to_temp writes; else
// an empty list.
[[nodiscard]] std::expected<std::vector<std::string>, std::string>
clipboard_file_paths_to_temp(std::filesystem::path const& private_root, shell::ClipboardOffer const& offer);

// As above, in the user's private temporary folder.
[[nodiscard]] std::expected<std::vector<std::string>, std::string>
clipboard_file_paths(shell::ClipboardOffer const& offer);

} // namespace attachments
