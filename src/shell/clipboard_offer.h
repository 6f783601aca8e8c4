// What the system clipboard offers of files: the texts of its two file-list targets and the bytes of a PNG image,
// each only when the clipboard's owner offers it.
#pragma once

#include <optional>
#include <string>

namespace shell {

struct ClipboardOffer {
    std::optional<std::string> gnome_copied_files = {}; // "x-special/gnome-copied-files"
    std::optional<std::string> uri_list = {};           // "text/uri-list"
    std::optional<std::string> png = {};                // "image/png", or another image format converted
};

} // namespace shell
