/*
 * Turns the interface's import commands into calls on the staging, transaction and baseline code.
 * Each body runs on the command's side: it reads the arguments or shows the file picker, then
 * hands the file work to the blocking pool and waits for the answer. The helpers that work for one
 * person's root take a context first and check it again before they answer or change state. Cancel
 * and acknowledge also hold the operation's preparation lock for their whole run, while listing
 * and comparing take no such lock and rely on repeated checks.
 */
#include "template_package_broker/import_commands/import_command_bodies.h"

#include "file_system/file_system.h"
#include "runtime/reply_slot.h"
#include "runtime/runtime.h"
#include "shell/app_handle.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/broker_state.h"
#include "template_package_broker/foundation/held_paths.h"
#include "template_package_broker/import_baseline/import_artifacts.h"
#include "template_package_broker/import_baseline/import_baseline.h"
#include "template_package_broker/import_commands/command_context.h"
#include "template_package_broker/import_commands/import_commit.h"
#include "template_package_broker/import_transaction/file_guards.h"
#include "template_package_broker/import_transaction/import_begin.h"
#include "template_package_broker/import_transaction/import_settlement.h"
#include "template_package_broker/import_transaction/operation_listing.h"
#include "template_package_broker/import_transaction/operation_store.h"
#include "template_package_broker/package/managed_staging.h"
#include "template_package_broker/maintenance/native_maintenance_guard.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/building/package_export.h"
#include "template_package_broker/package/package_path.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <exception>
#include <functional>

namespace template_package_broker::import_commands {

namespace fs = std::filesystem;
namespace store = import_transaction;

using ImportAnswer = std::expected<OrderedJson, std::string>;

namespace {

// Runs the work on the blocking pool and waits for its answer; a task that throws or is dropped before it
// answers is the lost task of every import command. Safe for `work` to hold the caller's references: the caller
// waits here until the task has answered or been dropped unrun.
ImportAnswer import_on_blocking_pool(runtime::Runtime& runtime, std::move_only_function<ImportAnswer()> work)
{
    // The slot's answer has two layers: the outer one tells whether any answer came, the inner one
    // is the command's own result. An error returned by `work` therefore reaches the caller
    // unchanged, and only a throw or a dropped task becomes STAGE_FAILED.
    auto [sender, receiver] = runtime::make_reply_slot<ImportAnswer>();
    runtime.spawn_blocking(
        [sender = std::move(sender), work = std::move(work)]() mutable {
            // NB: The edge of a worker thread: an exception is the lost task, not a crash.
            try {
                (void)sender.send(work());
            } catch (...) {
                (void)sender.send(std::unexpected(std::string(STAGE_FAILED)));
            }
        },
        runtime::OnShutdown::Block);
    auto answer = receiver.wait();
    if (!answer)
        return std::unexpected(std::string(STAGE_FAILED));
    return std::move(*answer);
}

CommandResult import_answer(ImportAnswer answer)
{
    if (!answer)
        return command_failure(std::move(answer.error()));
    return std::move(*answer);
}

// The picker's result is an error, an empty choice or a path. An empty choice is no failure: the
// interface gets JSON null and nothing is staged. `app` and `state` are captured by reference,
// which holds because this call waits for the task; the archive path is copied.
CommandResult select_and_verify_body(CommandContext& command)
{
    auto& app = command.app();
    auto picked = pick_template_zip(app);
    if (!picked)
        return command_failure(std::move(picked.error()));
    if (!*picked)
        return OrderedJson(nullptr);
    auto& state = command.state<TemplatePackageBrokerState>();
    // NB: Staging waits on the Gateway's verifiers; on an asynchronous worker it could starve their replies, so it
    // runs on the blocking pool like every other piece of the import's file work.
    return import_answer(import_on_blocking_pool(command.runtime(), [&app, &state, archive = **picked]() -> ImportAnswer {
        auto staged = verify_and_stage_v2(app, state, archive);
        if (!staged)
            return std::unexpected(std::move(staged.error()));
        return to_json(*staged);
    }));
}

// The pool's half of begin. The identity is checked before the root folder is created, so a
// changed sign-in does not leave a folder behind for the earlier one, and again after the copy, so
// the new operation is not reported to somebody else.
ImportAnswer begin_prepared(ImportCommandContext const& context, fs::path const& package)
{
    if (auto current = assert_current(context.template_root, context.identity); !current)
        return std::unexpected(std::move(current.error()));
    // Durable as the folders below it are: a crash after the import must not lose the root's own name.
    if (!hold_folder_durably(context.template_root, S_IRWXU))
        return std::unexpected(std::string(STAGE_FAILED));
    // The operation is filed under the captured key, not a freshly read one, so it belongs to the
    // person who opened the picker.
    auto operation = store::begin_import(context.template_root, context.identity_key, package, now_ms());
    if (!operation)
        return std::unexpected(std::move(operation.error()));
    // A change after the copy leaves the operation with the identity it was begun under.
    if (auto current = assert_current(context.template_root, context.identity); !current)
        return std::unexpected(std::move(current.error()));
    return store::operation_interface_json(*operation);
}

// The context is taken before the picker opens, since the user may leave the dialog open while the
// sign-in changes. The check after it ends the command early; begin_prepared() checks once more
// because the task may wait in the pool's queue.
CommandResult begin_import_body(CommandContext& command)
{
    auto context = import_commands::context();
    if (!context)
        return command_failure(std::move(context.error()));
    auto picked = pick_template_zip(command.app());
    if (!picked)
        return command_failure(std::move(picked.error()));
    if (!*picked)
        return OrderedJson(nullptr);
    if (auto current = assert_current(context->template_root, context->identity); !current)
        return command_failure(std::move(current.error()));
    return import_answer(import_on_blocking_pool(command.runtime(),
        [context = std::move(*context), package = std::move(**picked)] { return begin_prepared(context, package); }));
}

// Also the body of the retry command, so a retry is simply a commit called again with the same
// operation id. That id is read while the capture is built, before the task is queued, so the
// worker does not touch `command`.
CommandResult commit_import_body(CommandContext& command)
{
    auto& app = command.app();
    return import_answer(import_on_blocking_pool(
        command.runtime(), [&app, operation_id = command.get<std::string>("operationId")]() -> ImportAnswer {
            auto receipt = commit(app, operation_id);
            if (!receipt)
                return std::unexpected(std::move(receipt.error()));
            return store::receipt_json(*receipt);
        }));
}

enum class Settlement { Cancel, Acknowledge };

// Shared by cancel and acknowledge, which differ only in the store call. `prepared` must stay
// alive until the return: it owns the lock, and releasing it earlier would let another command
// change the operation while it is being settled.
ImportAnswer settle(Settlement settlement, std::string const& operation_id)
{
    auto const prepared = prepare_operation(operation_id);
    if (!prepared)
        return std::unexpected(prepared.error());
    auto const& context = prepared->context;
    auto const settled = [&] {
        switch (settlement) {
        case Settlement::Cancel: return store::cancel_import(context.template_root, operation_id, context.identity_key);
        case Settlement::Acknowledge:
            return store::acknowledge_import(context.template_root, operation_id, context.identity_key);
        }
        // Both enumerators return above, so this is reached only by a value outside the enum. A
        // new kind of settlement needs its own case.
        std::unreachable();
    }();
    if (!settled)
        return std::unexpected(settled.error());
    return store::operation_interface_json(*settled);
}

CommandResult cancel_import_body(CommandContext& command)
{
    return import_answer(import_on_blocking_pool(command.runtime(),
        [operation_id = command.get<std::string>("operationId")] { return settle(Settlement::Cancel, operation_id); }));
}

CommandResult acknowledge_import_body(CommandContext& command)
{
    return import_answer(import_on_blocking_pool(command.runtime(), [operation_id = command.get<std::string>("operationId")] {
        return settle(Settlement::Acknowledge, operation_id);
    }));
}

enum class RootPresence { Present, Absent };

// Only a root that certainly does not exist lists as empty; anything else that stops the look (a link loop, no
// permission) means the import area cannot be trusted, not that there are no imports.
std::expected<RootPresence, std::string> template_root_presence(fs::path const& root)
{
    struct stat info {};
    // stat follows links, so a root that is a link to nothing gives ENOENT and counts as absent.
    // ENOTDIR means a parent in the path is not a folder, so the root cannot exist either.
    if (::stat(root.c_str(), &info) == 0)
        return RootPresence::Present;
    if (errno == ENOENT || errno == ENOTDIR)
        return RootPresence::Absent;
    return std::unexpected(std::string(IMPORT_RECOVERY_REQUIRED));
}

ImportAnswer list_page(std::optional<std::string> const& cursor)
{
    auto const context = import_commands::context();
    if (!context)
        return std::unexpected(context.error());
    auto const presence = template_root_presence(context->template_root);
    if (!presence)
        return std::unexpected(presence.error());
    // Answered before the store is asked, so a person who has never imported gets an ordinary
    // empty page and listing does not create the root.
    if (*presence == RootPresence::Absent)
        return store::import_page_json(store::ImportPage {});
    auto page = store::list_operations_page(context->template_root, context->identity_key,
        cursor ? std::optional<std::string_view>(*cursor) : std::nullopt);
    if (!page)
        return std::unexpected(std::move(page.error()));
    // Settled operations are filtered after the page is read, so a page can hold fewer entries
    // than the store returned, even none. The page's other fields stay untouched: with three
    // operations of which one is cancelled and one acknowledged, one is left.
    std::erase_if(page->operations,
        [](store::ImportOperation const& operation) { return operation.state == store::STATE_CANCELLED || operation.acknowledged; });
    // The store was read under the captured key; if the sign-in changed meanwhile, the page is
    // dropped rather than shown to the next person.
    if (auto current = assert_current(context->template_root, context->identity); !current)
        return std::unexpected(std::move(current.error()));
    return store::import_page_json(*page);
}

CommandResult list_imports_body(CommandContext& command)
{
    return import_answer(import_on_blocking_pool(
        command.runtime(), [cursor = command.get_optional<std::string>("cursor")] { return list_page(cursor); }));
}

// The authoring check comes first, so its error is the one reported when both would refuse.
// compare_template() calls this before and after its reading.
std::expected<void, std::string> compare_refusals(fs::path const& template_dir)
{
    if (auto free = ensure_no_authoring_transaction(template_dir); !free)
        return free;
    return ensure_no_native_maintenance(template_dir);
}

// Compares a template with its import baseline without a lock, by bracketing the work: refusals
// and tree digest are taken before, identity, refusals and digest again after. If the digest is D1
// before and D2 after, files changed during the comparison and INSTALL_CONFLICT is returned
// instead of a mixed result.
ImportAnswer compare_template(std::string const& template_id)
{
    auto const context = import_commands::context();
    if (!context)
        return std::unexpected(context.error());
    // Must precede the join below: joining an absolute path would replace the root, and ".." would
    // climb out of it.
    if (!package::package_path::valid_template_directory_id(template_id))
        return std::unexpected(std::string(PATH_INVALID));
    auto const template_dir = context->template_root / template_id;
    if (auto refused = compare_refusals(template_dir); !refused)
        return std::unexpected(std::move(refused.error()));
    auto const bytes = store::read_regular(template_dir / store::RECEIPT_FILE, store::RECEIPT_CAP);
    if (!bytes)
        return std::unexpected(bytes.error());
    auto const receipt = store::parse_receipt(*bytes);
    // An unreadable receipt and one written for another template give the same error. A folder
    // "beta" holding the receipt of "alpha" is refused, because the instance id and digest used
    // below come from that receipt.
    if (!receipt || receipt->template_id != template_id)
        return std::unexpected(std::string(MANIFEST_INVALID));
    auto const before = import_baseline::portable_tree_digest(template_dir);
    if (!before)
        return std::unexpected(before.error());
    auto const comparison
        = import_baseline::compare_baseline(template_dir, receipt->template_instance_id, receipt->baseline_digest);
    if (!comparison)
        return std::unexpected(comparison.error());
    if (auto current = assert_current(context->template_root, context->identity); !current)
        return std::unexpected(std::move(current.error()));
    if (auto refused = compare_refusals(template_dir); !refused)
        return std::unexpected(std::move(refused.error()));
    auto const after = import_baseline::portable_tree_digest(template_dir);
    if (!after)
        return std::unexpected(after.error());
    if (*before != *after)
        return std::unexpected(std::string(INSTALL_CONFLICT));
    return import_baseline::baseline_comparison_json(*comparison);
}

CommandResult compare_import_body(CommandContext& command)
{
    return import_answer(import_on_blocking_pool(
        command.runtime(), [template_id = command.get<std::string>("templateId")] { return compare_template(template_id); }));
}

} // namespace

CommandBindings command_bindings()
{
    // Static storage keeps the table alive after the return, even where the returned value only
    // refers to it. The names are what the interface calls, so they must match it exactly.
    static constexpr std::array BINDINGS = {
        CommandBinding { .name = "template_package_broker_select_and_verify_v2_zip", .body = select_and_verify_body },
        CommandBinding { .name = "template_package_broker_begin_import", .body = begin_import_body },
        CommandBinding { .name = "template_package_broker_commit_import", .body = commit_import_body },
        CommandBinding { .name = "template_package_broker_retry_import", .body = commit_import_body },
        CommandBinding { .name = "template_package_broker_cancel_import", .body = cancel_import_body },
        CommandBinding { .name = "template_package_broker_acknowledge_import", .body = acknowledge_import_body },
        CommandBinding { .name = "template_package_broker_list_imports", .body = list_imports_body },
        CommandBinding { .name = "template_package_broker_compare_import", .body = compare_import_body },
    };
    return BINDINGS;
}

} // namespace template_package_broker::import_commands
