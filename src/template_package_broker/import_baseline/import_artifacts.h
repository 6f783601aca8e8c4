// What an import leaves in its template folder, used after the import: the comparison of the template with the
// state it was imported in, the carrying of the three import artifacts (receipt, baseline, source record) into a
// staged tree that replaces the template, and the list of artifacts a folder holds once they are proven. The
// baseline is always proven (verify_baseline) before it is used or carried.
// Blocking file work on the caller's worker; no locks, no state. Errors are the broker's texts.
#pragma once

#include "support/json.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace template_package_broker::import_baseline {

struct BaselineComparison {
    std::string template_instance_id;
    std::string baseline_digest;
    std::optional<std::string> initial_template_markdown;
    std::optional<std::string> initial_workflow_markdown;
    std::optional<std::string> current_template_markdown;
    std::optional<std::string> current_workflow_markdown;
    Json initial_dependency_manifest;
    std::vector<std::string> changed_files;
    std::vector<std::string> added_files;
    std::vector<std::string> deleted_files;
};

// The answer form: keys in declaration order, absent texts as null.
[[nodiscard]] OrderedJson baseline_comparison_json(BaselineComparison const& comparison);

// The proven baseline beside the folder's current portable files and markdown texts.
[[nodiscard]] std::expected<BaselineComparison, std::string> compare_baseline(std::filesystem::path const& template_dir,
    std::string_view template_instance_id, std::string_view baseline_digest);

// Clears the target's artifacts, then copies the source's when its receipt names this template and instance and
// its baseline proves (the baseline rewritten in canonical form, the receipt and source record byte for byte).
// Files are written in place, without a flush: the caller's staged tree is flushed before it is moved.
[[nodiscard]] std::expected<void, std::string> preserve_import_artifacts(std::filesystem::path const& source,
    std::filesystem::path const& target, std::string_view template_id, std::string_view template_instance_id);

// The artifact names the folder holds, in the order source record, receipt, baseline, after proving them.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> verified_import_artifact_paths(
    std::filesystem::path const& template_dir, std::string_view template_id, std::string_view template_instance_id);

} // namespace template_package_broker::import_baseline
