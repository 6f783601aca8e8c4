/*
 * Maps the probe's import-commit, baseline and legacy-package ops to the broker's functions.
 * commit_op finds an entry by name and the caller runs it; the entry reads its arguments, makes
 * one call and turns the std::expected into either the error text or a JSON value. Nothing about
 * an import is kept here: the ops name their folders, operation and identity anew in each request,
 * so a script carries an import through by repeating the same root, operationId and identityKey.
 * The write-step ops are the exception, as they work on a counter that belongs to the process.
 */
#include "commit_ops.h"

#include "template_package_broker/import_baseline/canonical_bytes.h"
#include "template_package_broker/import_baseline/import_artifacts.h"
#include "template_package_broker/import_baseline/import_baseline.h"
#include "template_package_broker/import_transaction/import_commit.h"
#include "template_package_broker/import_transaction/import_settlement.h"
#include "template_package_broker/legacy_import/legacy_import.h"
#include "write_step_counter.h"

namespace package_probe {

namespace {

namespace baselines = template_package_broker::import_baseline;
namespace imports = template_package_broker::import_transaction;
using probe_lines::OpResult;
using probe_lines::optional_text_arg;
using probe_lines::text_arg;

// For calls that give nothing back: success is answered as null.
OpResult commit_void_answer(std::expected<void, std::string> const& outcome)
{
    if (!outcome)
        return std::unexpected(outcome.error());
    return nullptr;
}

// Cancelling and acknowledging both answer with the operation record, in the JSON form the broker
// itself defines for it.
OpResult commit_record_answer(std::expected<imports::ImportOperation, std::string> const& operation)
{
    if (!operation)
        return std::unexpected(operation.error());
    return imports::operation_interface_json(*operation);
}

// Commits with a hook that can fail on request, so a script can see what an import leaves behind
// when it breaks off at a given stage.
OpResult commit_import_op(Json const& args)
{
    imports::CommitRequest const request { .root = text_arg(args, "root"),
        .operation_id = text_arg(args, "operationId"),
        .identity_key = text_arg(args, "identityKey"),
        .tree = text_arg(args, "tree"),
        .title = text_arg(args, "title"),
        .time_ms = probe_lines::u64_arg(args, "timeMs") };
    // Without hookStage the hook passes everywhere, and hookError then has no effect. With
    // hookStage alone, the default text below is the failure.
    auto const stage = optional_text_arg(args, "hookStage");
    auto const failure = optional_text_arg(args, "hookError").value_or("template.package.stage_failed");
    // The stage name must match exactly. A name the commit never reports to the hook fails
    // nothing, so a misspelt stage looks like an ordinary commit.
    imports::CommitHook const hook = [&](std::string_view at, std::filesystem::path const&) -> std::expected<void, std::string> {
        if (stage && at == *stage)
            return std::unexpected(failure);
        return {};
    };
    imports::IdentityGuard const current = []() -> std::expected<void, std::string> { return {}; };
    auto committed = imports::commit_import_with_hook(request, current, hook);
    if (!committed)
        return std::unexpected(committed.error());
    return imports::receipt_json(*committed);
}

// Tells three cases apart: an error text when the lookup fails, null when it succeeds but finds no
// receipt, and the receipt otherwise. A null is therefore not a failure.
OpResult completed_receipt_op(Json const& args)
{
    auto found = imports::completed_receipt(text_arg(args, "root"), text_arg(args, "operationId"), text_arg(args, "identityKey"));
    if (!found)
        return std::unexpected(found.error());
    if (!*found)
        return nullptr;
    return imports::receipt_json(**found);
}

// The digest is answered beside the baseline because verify_baseline and compare_baseline each ask
// for one, together with the instance id.
OpResult capture_baseline_op(Json const& args)
{
    auto captured = baselines::capture_baseline(text_arg(args, "tree"), text_arg(args, "instanceId"));
    if (!captured)
        return std::unexpected(captured.error());
    return OrderedJson { { "baseline", baselines::baseline_json(captured->baseline) }, { "digest", captured->digest } };
}

// Success is answered with the baseline that was proven, not with a bare null, so a script can
// check its content too.
OpResult verify_baseline_op(Json const& args)
{
    auto proven = baselines::verify_baseline(text_arg(args, "dir"), text_arg(args, "instanceId"), text_arg(args, "digest"));
    if (!proven)
        return std::unexpected(proven.error());
    return baselines::baseline_json(*proven);
}

// The comparison is the value of the reply; the error text is kept for a comparison that could not
// be made.
OpResult compare_baseline_op(Json const& args)
{
    auto compared = baselines::compare_baseline(text_arg(args, "dir"), text_arg(args, "instanceId"), text_arg(args, "digest"));
    if (!compared)
        return std::unexpected(compared.error());
    return baselines::baseline_comparison_json(*compared);
}

// The list is answered as the broker returns it, without sorting or filtering here.
OpResult verified_import_artifact_paths_op(Json const& args)
{
    auto listed = baselines::verified_import_artifact_paths(
        text_arg(args, "dir"), text_arg(args, "templateId"), text_arg(args, "instanceId"));
    if (!listed)
        return std::unexpected(listed.error());
    return OrderedJson(*listed);
}

// Takes the archive and the folder to stage it in; the answer is the title as a plain string.
OpResult stage_legacy_archive_op(Json const& args)
{
    auto title = template_package_broker::legacy_import::stage_legacy_archive(text_arg(args, "archive"), text_arg(args, "dir"));
    if (!title)
        return std::unexpected(title.error());
    return *title;
}

probe_lines::OpTable const& commit_ops()
{
    // Built on the first lookup and kept as a static, because commit_op hands out a pointer to an
    // Op that the caller uses after the lookup has returned.
    static probe_lines::OpTable const TABLE = {
        { "commit_import", commit_import_op },
        { "completed_receipt", completed_receipt_op },
        { "cancel_import",
            [](Json const& args) -> OpResult {
                return commit_record_answer(imports::cancel_import(
                    text_arg(args, "root"), text_arg(args, "operationId"), text_arg(args, "identityKey")));
            } },
        { "acknowledge_import",
            [](Json const& args) -> OpResult {
                return commit_record_answer(imports::acknowledge_import(
                    text_arg(args, "root"), text_arg(args, "operationId"), text_arg(args, "identityKey")));
            } },
        { "record_failure",
            [](Json const& args) -> OpResult {
                // The "error" argument is the failure to be recorded for the import. If the
                // recording itself fails, that comes back as this op's own error text.
                return commit_void_answer(imports::record_failure(text_arg(args, "root"),
                    text_arg(args, "operationId"), text_arg(args, "identityKey"), text_arg(args, "error")));
            } },
        { "capture_baseline", capture_baseline_op },
        { "verify_baseline", verify_baseline_op },
        { "compare_baseline", compare_baseline_op },
        { "verified_import_artifact_paths", verified_import_artifact_paths_op },
        { "stage_legacy_archive", stage_legacy_archive_op },
        { "assign_import_owner",
            [](Json const& args) -> OpResult {
                return commit_void_answer(template_package_broker::legacy_import::assign_import_owner(
                    text_arg(args, "dir"), text_arg(args, "owner")));
            } },
        { "write_steps", [](Json const&) -> OpResult { return OrderedJson { { "count", take_write_steps() } }; } },
        { "crash_at_write_step",
            [](Json const& args) -> OpResult {
                // The call returns and null is answered, so the stop is only set here; it takes
                // effect at the file steps of later ops.
                exit_before_write_step(probe_lines::u64_arg(args, "step"));
                return nullptr;
            } },
    };
    return TABLE;
}

} // namespace

// Only looks the op up and does not run it, so the caller can go on to another table when this one
// has no such name.
probe_lines::Op const* commit_op(std::string_view op) { return probe_lines::find_op(commit_ops(), op); }

} // namespace package_probe
