// Saving an installed template as a v2 package file where the user chooses, and the native open dialog for
// choosing a package file to import. The export checks the request before any dialog, asks for the target in the
// save dialog, builds and verifies the package in a private export folder below the home folder (removed again
// whatever happens, once the answer is out) and installs it at the target atomically.
// Runs on an asynchronous command task: the dialogs' answers are awaited on their reply slots (declared waits),
// the build and the install run inline. Failures are the broker's codes or those of the parts called, unchanged.
#pragma once

#include "support/json.h"
#include "template_package_broker/package/dependency_validation.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shell {
class AppHandle;
}

namespace template_package_broker {

inline constexpr std::string_view TEMPLATE_DIALOG_UNAVAILABLE = "template.package.dialog_unavailable";

// The chosen package file, nothing when the user cancels; "template.package.dialog_unavailable" when the dialog
// ends without an answer, "template.package.invalid_zip" for a choice that is no local path.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::string> pick_template_zip(shell::AppHandle& app);

// The verifiers the export hands to the dependency check and the build. Each asks the Gateway and blocks the
// command's task for its answer (at most the reply limit): a connector package file must hash to the digest the
// dependency manifest records (verify_native_connector), and each skill's references are validated afresh, with
// no digest of an earlier verification (verify_native_skill). A refusal fails the export with the verifier's code.
[[nodiscard]] ConnectorVerifier export_connector_verifier(shell::AppHandle& app);
[[nodiscard]] SkillVerifier export_skill_verifier(shell::AppHandle& app);

// Takes work that need not hold the answer back, to run once the answer is sent.
using AfterAnswer = std::function<void(std::move_only_function<void()>)>;

// {targetPath, packageDigest, overImportLimit}, or null when the user cancels the save dialog. The export folder's
// removal is handed to `after_answer`; without it, the folder is gone when the call returns.
[[nodiscard]] std::expected<OrderedJson, std::string> template_package_broker_export_v2(shell::AppHandle& app,
    std::string_view source_template_id, std::string_view suggested_file_name, AfterAnswer const& after_answer);
[[nodiscard]] std::expected<OrderedJson, std::string> template_package_broker_export_v2(
    shell::AppHandle& app, std::string_view source_template_id, std::string_view suggested_file_name);

} // namespace template_package_broker
