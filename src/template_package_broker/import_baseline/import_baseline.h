// The import baseline: what an imported template looked like when its import committed (the two markdown texts,
// the dependency manifest, and the path, digest and size of every portable file), kept in the template folder as
// `.template-import-baseline.json` and proven against the receipt's baseline digest and the folder's own instance
// identifier before anything trusts it. Also the inventory of a tree's portable files and the portable tree digest
// that tells whether two trees hold the same portable content.
// Blocking file work on the caller's worker; no locks, no state, nothing written. Errors are the broker's texts.
#pragma once

#include "support/json.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace template_package_broker::import_baseline {

inline constexpr std::string_view BASELINE_FILE = ".template-import-baseline.json";
inline constexpr std::uint64_t MAX_BASELINE_BYTES = 1'906'065'408;
inline constexpr std::uint64_t MAX_INVENTORY_FILES = 10'000;
inline constexpr std::uint64_t MAX_INVENTORY_FILE_BYTES = 157'286'400;
inline constexpr std::uint64_t MAX_INVENTORY_TOTAL_BYTES = 314'572'800;

struct BaselineFile {
    std::string path;   // package path, "/" separators, normalised
    std::string sha256; // digest text
    std::uint64_t size = 0;

    friend bool operator==(BaselineFile const&, BaselineFile const&) = default;
};

struct ImportBaseline {
    std::uint8_t schema_version = 1;
    std::string template_instance_id;
    std::optional<std::string> template_markdown;
    std::optional<std::string> workflow_markdown;
    Json dependency_manifest;
    std::vector<BaselineFile> files;
};

// The record's JSON value with every key present (absent texts as null), ready for canonical_bytes.
[[nodiscard]] Json baseline_json(ImportBaseline const& baseline);
[[nodiscard]] Json baseline_file_json(BaselineFile const& file);
// Reads a record written as an object of its keys or an array of its values in declared order; nothing but white
// space after it. The reader's own reason on failure.
[[nodiscard]] std::expected<ImportBaseline, std::string> parse_baseline(std::string_view bytes);

// Digests already proven for files of a tree, by package path: a file found there with the same size and kind
// is taken with that digest instead of being read again. Only for bytes the caller knows were not rewritten since
// they were hashed (TEMPLATE.md and WORKFLOW.md are always read).
using ProvenDigests = std::map<std::string, BaselineFile, std::less<>>;

// The walk behind inventory(): the portable files below `folder`, appended to `files`, their sizes added to
// `total`. Folders are listed whole and visited in byte order of their entry names.
struct inventory {
    [[nodiscard]] static std::expected<void, std::string> walk(std::filesystem::path const& root,
        std::filesystem::path const& folder, std::vector<BaselineFile>& files, std::uint64_t& total,
        ProvenDigests const* proven = nullptr);
};

// Every portable file of the tree, ascending by path.
[[nodiscard]] std::expected<std::vector<BaselineFile>, std::string> inventory(
    std::filesystem::path const& tree, ProvenDigests const* proven = nullptr);

// The whole text of TEMPLATE.md or WORKFLOW.md in the tree as stored; nothing when the file does not exist.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> markdown(
    std::filesystem::path const& tree, std::string_view name);

struct CapturedBaseline {
    ImportBaseline baseline;
    std::string digest; // digest text of the baseline's canonical bytes
};

// The baseline of the tree for the instance identifier (1 to 128 ASCII letters, digits, "_" or "-").
[[nodiscard]] std::expected<CapturedBaseline, std::string> capture_baseline(std::filesystem::path const& tree,
    std::string_view template_instance_id, ProvenDigests const* proven = nullptr);

// The folder's baseline file, proven against the folder's instance identifier and the expected digest text.
[[nodiscard]] std::expected<ImportBaseline, std::string> verify_baseline(std::filesystem::path const& template_dir,
    std::string_view template_instance_id, std::string_view baseline_digest);

// The digest text of the canonical bytes of the tree's inventory.
[[nodiscard]] std::expected<std::string, std::string> portable_tree_digest(std::filesystem::path const& tree);

} // namespace template_package_broker::import_baseline
