/*
 * Turns JSON arguments into calls on the import transaction functions, and their results back into
 * JSON answers. `import_op` looks a name up in one table; the handler it finds reads its
 * arguments, makes the call and passes an error text on unchanged. Handlers that yield a record
 * share `record_answer`, and those with nothing to yield share `import_void_answer`. Reserving an
 * ordinal, releasing a source and cleaning a verification take the root lock first and keep it
 * until they return.
 */
#include "import_ops.h"

#include "template_package_broker/import_transaction/file_guards.h"
#include "template_package_broker/import_transaction/import_begin.h"
#include "template_package_broker/import_transaction/operation_listing.h"
#include "template_package_broker/import_transaction/operation_store.h"
#include "template_package_broker/import_transaction/ordinal_reservation.h"

namespace package_probe {

namespace {

namespace imports = template_package_broker::import_transaction;
using probe_lines::OpResult;
using probe_lines::text_arg;

// Success carries no value, so it is answered as JSON null, which stays distinct from an error
// text.
OpResult import_void_answer(std::expected<void, std::string> const& outcome)
{
    if (!outcome)
        return std::unexpected(outcome.error());
    return nullptr;
}

OpResult record_answer(std::expected<imports::ImportOperation, std::string> const& operation)
{
    if (!operation)
        return std::unexpected(operation.error());
    return imports::operation_interface_json(*operation);
}

OpResult begin_import_op(Json const& args)
{
    // The time comes in as `nowMs` and is not read from a clock here, so the caller decides it.
    return record_answer(imports::begin_import(text_arg(args, "root"), text_arg(args, "identityKey"),
        text_arg(args, "path"), probe_lines::u64_arg(args, "nowMs")));
}

OpResult get_operation_op(Json const& args)
{
    return record_answer(
        imports::get_operation(text_arg(args, "root"), text_arg(args, "operationId"), text_arg(args, "identityKey")));
}

// Takes the preparation lock, answers the record as it stands under it, and lets the lock go.
OpResult lock_preparation_op(Json const& args)
{
    auto const root = text_arg(args, "root");
    auto const id = text_arg(args, "operationId");
    auto const key = text_arg(args, "identityKey");
    // `held` lives until the function returns, so the read below still runs under the lock. If
    // locking fails, the record is not read.
    auto held = imports::lock_preparation(root, id, key);
    if (!held)
        return std::unexpected(held.error());
    return record_answer(imports::get_operation(root, id, key));
}

OpResult reserve_ordinal_op(Json const& args)
{
    auto const root = text_arg(args, "root");
    // The lock must come before the load: otherwise another holder of it could change the record
    // between the read and the reservation.
    auto held = imports::lock_root(root);
    if (!held)
        return std::unexpected(held.error());
    auto operation = imports::load_operation(root, text_arg(args, "operationId"), text_arg(args, "identityKey"));
    if (!operation)
        return std::unexpected(operation.error());
    auto reserved
        = imports::reserve_ordinal(root, *operation, text_arg(args, "title"), probe_lines::u64_arg(args, "timeMs"));
    if (!reserved)
        return std::unexpected(reserved.error());
    // The answer is built from `operation` after the call; `reserved` is looked at just for its
    // error.
    return imports::operation_interface_json(*operation);
}

OpResult list_operations_page_op(Json const& args)
{
    // An absent cursor and a null one both leave this empty; other values go through `text_arg`.
    std::optional<std::string> cursor;
    if (auto found = args.find("cursor"); found != args.end() && !found->is_null())
        cursor = text_arg(args, "cursor");
    auto page = imports::list_operations_page(text_arg(args, "root"), text_arg(args, "identityKey"), cursor);
    if (!page)
        return std::unexpected(page.error());
    return imports::import_page_json(*page);
}

// The callers of these two hold the root lock; so does the probe.
template <auto Release>
OpResult under_root_lock_op(Json const& args)
{
    auto const root = text_arg(args, "root");
    auto held = imports::lock_root(root);
    if (!held)
        return std::unexpected(held.error());
    // The function to call is a template argument, so each instance is a plain handler that fits
    // the table. `held` is still in scope, so the lock covers the whole call.
    return import_void_answer(Release(root, text_arg(args, "operationId")));
}

OpResult hash_regular_op(Json const& args)
{
    auto hashed = imports::hash_regular(text_arg(args, "path"), probe_lines::u64_arg(args, "cap"));
    if (!hashed)
        return std::unexpected(hashed.error());
    return OrderedJson { { "sha256", hashed->digest }, { "size", hashed->bytes } };
}

probe_lines::OpTable const& import_ops()
{
    // Built on the first call and then kept, because `import_op` returns a pointer to one of its
    // entries, which must outlive the lookup.
    static probe_lines::OpTable const TABLE = {
        { "begin_import", begin_import_op },
        { "get_operation", get_operation_op },
        { "lock_preparation", lock_preparation_op },
        { "reserve_ordinal", reserve_ordinal_op },
        { "list_operations_page", list_operations_page_op },
        { "release_source", under_root_lock_op<imports::release_source> },
        { "clean_verification", under_root_lock_op<imports::clean_verification> },
        { "ensure_directory",
            [](Json const& args) -> OpResult { return import_void_answer(imports::ensure_directory(text_arg(args, "path"))); } },
        { "sync_tree",
            [](Json const& args) -> OpResult { return import_void_answer(imports::sync_tree(text_arg(args, "path"))); } },
        { "hash_regular", hash_regular_op },
        { "rename_no_replace",
            [](Json const& args) -> OpResult {
                return import_void_answer(imports::rename_no_replace(text_arg(args, "from"), text_arg(args, "to")));
            } },
    };
    return TABLE;
}

} // namespace

probe_lines::Op const* import_op(std::string_view op) { return probe_lines::find_op(import_ops(), op); }

} // namespace package_probe
