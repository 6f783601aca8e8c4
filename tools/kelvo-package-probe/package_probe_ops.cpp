/*
 * Dispatches a named op to its handler and holds the ops for identifiers, paths, digests, strict
 * JSON and front matter. `run_op` asks the verification, import, install, commit and export
 * lookups in turn, and falls back to the table here when none of them knows the name. Handlers in
 * this table share `answer_of`, which turns a broker result into an answer, and the front matter
 * ops share `document_arg`, which parses the document anew for each op.
 */
#include "package_probe_ops.h"

#include "probe-lines/probe_lines.h"
#include "support/strict_json.h"
#include "support/utf8.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/import_baseline/canonical_bytes.h"
#include "template_package_broker/foundation/digest.h"
#include "template_package_broker/legacy_import/front_matter.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_path.h"
#include "commit_ops.h"
#include "export_ops.h"
#include "import_ops.h"
#include "install_ops.h"
#include "template_package_ops.h"

#include <optional>

namespace package_probe {

namespace {

namespace broker = template_package_broker;
namespace paths = template_package_broker::package::package_path;
namespace legacy = template_package_broker::legacy_import;

using probe_lines::OpResult;
using probe_lines::text_arg;

// A value or its error text as the op's answer.
template <class T>
OpResult answer_of(std::expected<T, std::string> outcome)
{
    // The outcome was taken by value, so both its error and its value can be moved out.
    if (!outcome)
        return std::unexpected(std::move(outcome.error()));
    // The branches must be chosen at compile time: with a void T there is no value to dereference,
    // and the last branch would not compile. Paths get their own case because their bytes need not
    // be UTF-8.
    if constexpr (std::is_void_v<T>)
        return nullptr;
    else if constexpr (std::is_same_v<T, std::filesystem::path>)
        return utf8::lossy(outcome->native());
    else
        return OrderedJson(std::move(*outcome));
}

// Null stands for no text, so a missing value differs from an empty string, which is answered as
// "".
OrderedJson optional_text(std::optional<std::string> text) { return text ? OrderedJson(*text) : OrderedJson(nullptr); }

std::string name_arg(Json const& args) { return probe_lines::bytes_arg(args, "name", "nameHex"); }

// Hands a parse failure back as an error text, which each caller must check before it uses the
// entries or the body.
std::expected<legacy::FrontMatterDocument, std::string> document_arg(Json const& args)
{
    return legacy::read_front_matter(text_arg(args, "document"));
}

probe_lines::OpTable const& ops()
{
    // Allocated once and never deleted, so the table is not destroyed at process exit and pointers
    // to its entries hold for the whole run.
    static auto const& TABLE = *new probe_lines::OpTable {
        { "opaque_ref", [](Json const& args) -> OpResult { return broker::opaque_ref(text_arg(args, "prefix")); } },
        { "is_opaque_ref",
            [](Json const& args) -> OpResult {
                return broker::is_opaque_ref(text_arg(args, "prefix"), text_arg(args, "ref"));
            } },
        { "current_template_root", [](Json const&) { return answer_of(broker::current_template_root()); } },
        { "native_instance_id",
            [](Json const& args) { return answer_of(broker::native_instance_id(text_arg(args, "dir"))); } },
        { "ensure_no_authoring_transaction",
            [](Json const& args) {
                return answer_of(broker::ensure_no_authoring_transaction(text_arg(args, "dir")));
            } },
        { "normalize_entry_path",
            [](Json const& args) {
                auto const max = probe_lines::optional_u64_arg(args, "max");
                // Without `max` the path is normalized with no component limit. The package path
                // op below differs: it reads its `limit` with the non-optional form.
                return answer_of(paths::normalize_entry_path(name_arg(args), max.value_or(paths::NO_COMPONENT_LIMIT)));
            } },
        { "normalize_package_path",
            [](Json const& args) {
                return answer_of(paths::normalize_package_path(name_arg(args), probe_lines::u64_arg(args, "limit")));
            } },
        { "collision_key", [](Json const& args) -> OpResult { return paths::collision_key(text_arg(args, "path")); } },
        { "is_portable_template_entry",
            [](Json const& args) -> OpResult { return paths::is_portable_template_entry(text_arg(args, "path")); } },
        { "valid_template_directory_id",
            [](Json const& args) -> OpResult { return paths::valid_template_directory_id(text_arg(args, "id")); } },
        { "sanitize_template_id",
            [](Json const& args) -> OpResult { return paths::sanitize_template_id(text_arg(args, "title")); } },
        { "sha256_digest",
            [](Json const& args) -> OpResult {
                // The input may be given as text or as hexadecimal, so bytes that are no valid
                // JSON string can be hashed too.
                return broker::sha256_digest(probe_lines::bytes_arg(args, "text", "hex"));
            } },
        { "is_sha256_digest",
            [](Json const& args) -> OpResult { return broker::is_sha256_digest(text_arg(args, "text")); } },
        { "sha256_file", [](Json const& args) { return answer_of(broker::sha256_file(text_arg(args, "path"))); } },
        { "canonical_bytes",
            [](Json const& args) {
                return answer_of(broker::import_baseline::canonical_bytes(probe_lines::arg(args, "value")));
            } },
        { "strict_json",
            [](Json const& args) -> OpResult {
                auto parsed = strict_json::parse(text_arg(args, "text"), probe_lines::u64_arg(args, "maxDepth"));
                if (!parsed)
                    return std::unexpected(std::string(strict_json::describe(parsed.error())));
                return OrderedJson(std::move(*parsed));
            } },
        { "front_matter_field",
            [](Json const& args) -> OpResult {
                auto const document = document_arg(args);
                if (!document)
                    return std::unexpected(document.error());
                // Two outcomes stay apart here: a document that cannot be read is an error, while
                // a key that `field` does not find is a null answer.
                return optional_text(legacy::field(document->entries, text_arg(args, "key")));
            } },
        { "front_matter_scalar",
            [](Json const& args) -> OpResult { return optional_text(legacy::scalar(text_arg(args, "raw"))); } },
        { "front_matter_attachments",
            [](Json const& args) -> OpResult {
                auto const document = document_arg(args);
                if (!document)
                    return std::unexpected(document.error());
                auto const records = legacy::read_attachments(document->entries);
                if (!records)
                    return std::unexpected(records.error());
                // A document without attachments answers [], since the list is an array before
                // anything is added.
                OrderedJson list = OrderedJson::array();
                for (auto const& record : *records)
                    list.push_back(OrderedJson(record));
                return list;
            } },
        { "front_matter_body_scan",
            [](Json const& args) -> OpResult {
                auto const document = document_arg(args);
                if (!document)
                    return std::unexpected(document.error());
                return legacy::body_has_instructions(document->body);
            } },
    };
    return TABLE;
}

} // namespace

// The first lookup that knows the name wins, so a name added to two tables would run the handler
// of the earlier one. Each lookup returns nullptr for a name it lacks, which lets the search go
// on.
std::expected<OrderedJson, std::string> run_op(std::string_view op, Json const& args)
{
    if (auto const* verification = verification_op(op))
        return (*verification)(args);
    if (auto const* import = import_op(op))
        return (*import)(args);
    if (auto const* install = install_op(op))
        return (*install)(args);
    if (auto const* commit = commit_op(op))
        return (*commit)(args);
    if (auto const* exported = export_op(op))
        return (*exported)(args);
    // Comes last because this call also produces the error for an unknown op; placed earlier, it
    // would reject names that belong to the other tables.
    return probe_lines::run_table_op(ops(), op, args);
}

} // namespace package_probe
