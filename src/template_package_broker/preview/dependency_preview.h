// A look inside one dependency of a template: the files below "dependencies/<id>/" of a package, each connector
// package ("…/package.kelvo-connector", a ZIP archive) followed by its entries, and one file or entry shown as
// UTF-8 text one page (at most 65,536 bytes, never ending inside a character) at a time. A client reads a whole
// file by asking from offset 0 and then from each `nextOffset` until it equals `totalBytes`.
// preview_files is the listing and paging core over any file list and reader; preview reads a staged package
// folder, each file checked against its record; the command stages the local template and previews that,
// unless the connector preview answers first. Read-only; blocking file work on the caller's worker.
#pragma once

#include "support/json.h"
#include "template_package_broker/building/local_prepare.h"
#include "template_package_broker/package/package_manifest.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace template_package_broker::preview {

inline constexpr std::uint64_t PREVIEW_PAGE_BYTES = 65'536;
inline constexpr std::uint64_t MAX_PREVIEW_FILE_BYTES = 157'286'400;

struct PreviewFile {
    std::string path {};
    std::optional<std::string> entry {}; // the entry name inside a connector package
    std::uint64_t size = 0;
};

struct Preview {
    std::string package_digest {};
    std::vector<PreviewFile> files {};
    std::optional<std::string> text {};
    std::uint64_t next_offset = 0;
    std::uint64_t total_bytes = 0;
};

// {packageDigest, files:[{path, entry, size}], text, nextOffset, totalBytes}, in that order.
[[nodiscard]] OrderedJson to_json(Preview const& preview);

// The whole content of one package file, or an error text.
using PreviewReader = std::function<std::expected<std::string, std::string>(TemplatePackageFile const&)>;

// Neither the dependency id nor the digest is checked here: callers do.
[[nodiscard]] std::expected<Preview, std::string> preview_files(std::vector<TemplatePackageFile> const& files,
    std::string const& package_digest, std::string const& dependency_id, std::optional<std::string> const& path,
    std::optional<std::string> const& entry, std::uint64_t offset, PreviewReader const& reader);

// The preview of a staged package folder whose manifest must carry `expected_digest`.
[[nodiscard]] std::expected<Preview, std::string> preview(std::filesystem::path const& package_dir,
    std::string const& expected_digest, std::string const& dependency_id, std::optional<std::string> const& path,
    std::optional<std::string> const& entry, std::uint64_t offset);

} // namespace template_package_broker::preview

namespace template_package_broker::preview::connector_preview {

// The preview of a connector dependency from its verified snapshot (connector_preview.h); nothing when the
// dependency is not a connector. "template.preview.changed" when `package_digest` names another snapshot.
[[nodiscard]] std::expected<std::optional<preview::Preview>, std::string> try_preview(shell::AppHandle& app,
    TemplatePackageBrokerState& broker, std::string const& template_id, std::string const& dependency_id,
    std::optional<std::string> const& package_digest, std::optional<std::string> const& path,
    std::optional<std::string> const& entry, std::optional<std::uint64_t> offset);

} // namespace template_package_broker::preview::connector_preview

namespace template_package_broker {

// The command: the connector preview's answer, else the freshly staged local package's preview;
// "template.preview.changed" when `package_digest` names another package. The staged package is released once
// the answer is built.
[[nodiscard]] std::expected<OrderedJson, std::string> template_package_broker_preview_dependency(
    LocalPrepareEnvironment const& environment, std::string const& template_id, std::string const& dependency_id,
    std::optional<std::string> const& package_digest, std::optional<std::string> const& path,
    std::optional<std::string> const& entry, std::optional<std::uint64_t> offset);

} // namespace template_package_broker
