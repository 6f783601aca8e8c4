// The records the renderer file commands answer. Their members reach the interface under camelCase
// names in declaration order, so they are built as ordered JSON.
#pragma once

#include "support/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace renderer_fs {

struct RendererFsStat {
    bool is_file = false;      // neither a folder nor a link
    bool is_directory = false; // a folder that is not a link
    std::uint64_t size = 0;
};

struct RendererFsDirEntry {
    std::string name; // valid UTF-8: names from the file system are converted lossily
    std::string path; // the listed folder's canonical path joined with the name; a link is not resolved
    bool is_directory = false;
};

struct RendererFsDeleteOutcome {
    std::string path;                 // exactly as the caller sent it
    bool ok = false;
    std::optional<std::string> error; // none when ok
};

OrderedJson to_ordered_json(RendererFsStat const& stat);
OrderedJson to_ordered_json(RendererFsDirEntry const& entry);
OrderedJson to_ordered_json(RendererFsDeleteOutcome const& outcome);

} // namespace renderer_fs
