/*
 * Answers two bridge commands by passing them to the template writer and the package exporter, and
 * turns their errors into command failures. A save passes the renderer's write check, the manifest
 * name check, then a shape and read check for each dependency; only after all of these does
 * `template_write::commit` start on the blocking pool. The command task waits there for the
 * outcome, which carries the backup's path back as the answer. `template_command_bindings` ties
 * the command names to the bodies that unpack their arguments.
 */
#include "template_package_broker/template_write/template_commands.h"

#include "root_support/renderer_fs_guards.h"
#include "runtime/reply_slot.h"
#include "runtime/runtime.h"
#include "support/ascii.h"
#include "support/argument_errors.h"
#include "support/utf8.h"
#include "template_package_broker/building/package_export.h"
#include "template_package_broker/template_write/template_write.h"

#include <array>
#include <exception>
#include <optional>

namespace template_package_broker {

namespace fs = std::filesystem;

static bool is_template_manifest_name(fs::path const& target)
{
    // A copy, because `filename()` returns a temporary and `native()` only a reference into it.
    auto const name = target.filename().native();
    return ascii::equals_ignoring_case(name, "TEMPLATE.md") || ascii::equals_ignoring_case(name, "WORKFLOW.md");
}

// Why a `dependencies` element is not a [path, digest] pair of texts, in the bridge's wording.
static std::optional<std::string> malformed_dependency(Json const& pair)
{
    if (!pair.is_array())
        return argument_errors::invalid_type(pair, "a tuple of size 2");
    // Asked only once the value is known to be an array, since a JSON object with two members also
    // has size 2. For example, ["a.png"] fails here with length 1, while ["a.png", 7] gets past
    // and fails below on the 7.
    if (pair.size() != 2)
        return argument_errors::invalid_length(pair.size(), "a tuple of size 2");
    for (auto const& part : pair) {
        if (!part.is_string())
            return argument_errors::invalid_type(part, "a string");
    }
    return std::nullopt;
}

using TemplateCommitOutcome = std::expected<fs::path, std::string>;

// Runs the commit on the blocking pool; a task that throws or is dropped is reported as the worker's failure.
static TemplateCommitOutcome commit_on_blocking_pool(runtime::Runtime& runtime, fs::path target, std::string expected,
    std::string content, std::vector<template_write::Dependency> dependencies)
{
    auto [sender, receiver] = runtime::make_reply_slot<TemplateCommitOutcome>();
    runtime.spawn_blocking(
        [sender = std::move(sender), target = std::move(target), expected = std::move(expected),
            content = std::move(content), dependencies = std::move(dependencies)]() mutable {
            // NB: The edge of a worker thread: an exception becomes the worker's failure text.
            try {
                (void)sender.send(template_write::commit(target, expected, content, dependencies));
            } catch (std::exception const& error) {
                (void)sender.send(std::unexpected(std::string("template commit worker failed: ") + error.what()));
            } catch (...) {
                (void)sender.send(std::unexpected(std::string("template commit worker failed: unknown exception")));
            }
        },
        runtime::OnShutdown::Block);
    // Blocks until the worker sends or its sender is destroyed unused; only the second gives an
    // empty result. A commit that ran and failed arrives as an error inside `*outcome` and is
    // passed on unchanged.
    auto outcome = receiver.wait();
    if (!outcome)
        return std::unexpected(std::string("template commit worker failed: the task was dropped before it ran"));
    return std::move(*outcome);
}

CommandResult template_commit_update(RendererFsAccess& access, runtime::Runtime& runtime,
    std::string_view path, std::string expected, std::string content, std::vector<Json> const& dependencies)
{
    // The name check and the commit use the path returned here, not the text the renderer sent, so
    // the file that was checked is the one written.
    auto target = renderer_fs::ensure_renderer_write_access(access, path);
    if (!target)
        return command_failure(std::move(target.error()));
    if (!is_template_manifest_name(*target))
        return command_failure("template manifest required");
    std::vector<template_write::Dependency> checked;
    for (auto const& pair : dependencies) {
        // Must come before the `get<std::string>()` calls below, which would throw on a missing or
        // non-text part. The first bad pair refuses the whole save.
        if (auto malformed = malformed_dependency(pair))
            return command_failure(
                argument_errors::invalid_args("dependencies", "template_commit_update", *malformed));
        // An attachment has to exist and be readable by the renderer, or the save could be used to
        // test the digest of a file outside its grants. The digest text is not checked here: the
        // commit compares it with the file's hash, once before writing and again after moving the
        // old file aside.
        auto attachment = renderer_fs::ensure_renderer_read_access(
            access, pair[0].get<std::string>(), renderer_fs::AllowMissing::No);
        if (!attachment)
            return command_failure(std::move(attachment.error()));
        checked.emplace_back(std::move(*attachment), pair[1].get<std::string>());
    }
    auto const committed
        = commit_on_blocking_pool(runtime, *target, std::move(expected), std::move(content), std::move(checked));
    if (!committed)
        return command_failure(committed.error());
    // A path is raw bytes and need not be UTF-8, which a JSON string must be.
    return OrderedJson(utf8::lossy(committed->native()));
}

namespace {

CommandResult template_commit_update_body(CommandContext& context)
{
    // The dependencies stay raw JSON here, so that a malformed pair gets the wording of
    // `malformed_dependency`.
    return template_commit_update(context.state<RendererFsAccess>(), context.runtime(),
        context.get<std::string>("path"), context.get<std::string>("expected"), context.get<std::string>("content"),
        context.get<std::vector<Json>>("dependencies"));
}

CommandResult template_package_broker_export_v2_body(CommandContext& context)
{
    // The lambda holds `context` by reference, so it may be called only while this body runs; the
    // work given to it is moved on into the context.
    auto exported = template_package_broker_export_v2(context.app(), context.get<std::string>("sourceTemplateId"),
        context.get<std::string>("suggestedFileName"),
        [&context](std::move_only_function<void()> work) { context.after_answer(std::move(work)); });
    if (!exported)
        return command_failure(std::move(exported.error()));
    return std::move(*exported);
}

} // namespace

CommandBindings template_command_bindings()
{
    // Static storage, so the table outlives the call that hands it out.
    static constexpr std::array BINDINGS = {
        // It applies the renderer write rule, so it starts after the grants and workspace roots sent before it.
        CommandBinding { .name = "template_commit_update", .body = template_commit_update_body,
                         .lane = CommandLane::RendererFiles },
        CommandBinding { .name = "template_package_broker_export_v2", .body = template_package_broker_export_v2_body },
    };
    return BINDINGS;
}

} // namespace template_package_broker
