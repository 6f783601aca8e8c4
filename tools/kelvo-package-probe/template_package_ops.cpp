/*
 * Runs the package checks on input a caller scripts: zip metadata, verification with extraction,
 * digests, dependency manifests and file collection. `verification_op` finds the handler, which
 * builds the broker's own types from JSON, calls the broker and answers with JSON or the error
 * text. Malformed arguments throw `BadArgument`, while a rejection by the broker is an ordinary
 * error answer. Connector and skill verifiers are replaced by callbacks with fixed verdicts, so
 * the results depend on the package checks and the script.
 */
#include "template_package_ops.h"

#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/package/dependency_validation.h"
#include "template_package_broker/package/package_files.h"
#include "template_package_broker/package/package_limits.h"
#include "template_package_broker/package/package_manifest.h"
#include "template_package_broker/package/package_verification.h"
#include "template_package_broker/package/zip_metadata.h"

#include <fcntl.h>
#include <unistd.h>

namespace package_probe {

namespace {

namespace broker = template_package_broker;
using probe_lines::OpResult;
using probe_lines::text_arg;

OpResult void_answer(std::expected<void, std::string> const& outcome)
{
    if (!outcome)
        return std::unexpected(outcome.error());
    return nullptr;
}

bool bool_arg(Json const& args, std::string_view key)
{
    // The JSON type must match exactly; a number or a text is refused, not converted.
    auto const& value = probe_lines::arg(args, key);
    if (!value.is_boolean())
        throw probe_lines::BadArgument { "args." + std::string(key) + " must be a boolean" };
    return value.get<bool>();
}

// Null (or absent) passes; a text is the verifier's error.
std::expected<void, std::string> scripted_verdict(Json const& args, std::string_view key)
{
    // Three cases follow: no verdict or null gives success, a string gives that string as the
    // error, and any other type is a mistake in the script and throws.
    auto const found = args.find(key);
    if (found == args.end() || found->is_null())
        return {};
    if (!found->is_string())
        throw probe_lines::BadArgument { "args." + std::string(key) + " must be null or a string" };
    return std::unexpected(found->get<std::string>());
}

// The record's numbers by their field names, and `skill_proofs` as an object of identifiers to digest texts; the
// proofs live in `proofs`, which the caller keeps for the call.
broker::package::limits::PackageLimits limits_arg(Json const& args, broker::SkillProofs& proofs)
{
    // Begins with the record's default values, which are returned unchanged when `limits` is
    // absent or null.
    broker::package::limits::PackageLimits limits;
    auto const found = args.find("limits");
    if (found == args.end() || found->is_null())
        return limits;
    // Overwrites a limit just when its key is given. With {"max_files": 3}, `max_files` becomes 3
    // and the other four numbers keep their defaults.
    auto const field = [&](std::string_view key, std::uint64_t& target) {
        if (auto value = probe_lines::optional_u64_arg(*found, key))
            target = *value;
    };
    field("max_archive_bytes", limits.max_archive_bytes);
    field("max_extracted_bytes", limits.max_extracted_bytes);
    field("max_file_bytes", limits.max_file_bytes);
    field("max_files", limits.max_files);
    field("max_depth", limits.max_depth);
    auto const listed = found->find("skill_proofs");
    if (listed != found->end() && !listed->is_null()) {
        if (!listed->is_object())
            throw probe_lines::BadArgument { "args.limits.skill_proofs must be an object" };
        // A digest that is not a string is kept as its JSON text, so the number 5 becomes "5".
        // Such an entry reaches the broker as a digest text and is not refused here.
        for (auto const& [id, digest] : listed->items())
            proofs[id] = digest.is_string() ? digest.get<std::string>() : digest.dump();
        // The limits hold a pointer, not a copy, so `proofs` must outlive them. An empty object
        // still sets the pointer, to an empty map, whereas null or an absent key leaves the
        // default.
        limits.skill_proofs = &proofs;
    }
    return limits;
}

OpResult zip_precheck(Json const& args)
{
    if (args.contains("bytes") || args.contains("bytesHex")) {
        // Bytes take precedence when a path is given as well. `bytes` must stay alive during the
        // check, because the source below views its memory and does not own it.
        auto const bytes = probe_lines::bytes_arg(args, "bytes", "bytesHex");
        broker::package::zip_metadata::ByteString source { .bytes = std::span(reinterpret_cast<std::uint8_t const*>(bytes.data()),
                                                      bytes.size()),
            .position = 7 };
        // The source starts at position 7, not at 0, so the position in the answer shows where the
        // check left a reader that was not at the start.
        auto const checked = broker::package::zip_metadata::validate(source);
        if (!checked)
            return std::unexpected(checked.error());
        return OrderedJson { { "position", source.position } };
    }
    // The temporary string behind `c_str()` lives until the end of this statement, which is long
    // enough for `open`.
    int const fd = ::open(text_arg(args, "path").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(std::string("cannot open the file"));
    auto const checked = broker::package::zip_metadata::validate(fd);
    // Moving by 0 from the current offset reads the offset without changing it. This has to happen
    // before the close, and the close comes before the result is examined so that success and
    // failure both release the descriptor.
    auto const position = ::lseek(fd, 0, SEEK_CUR);
    ::close(fd);
    if (!checked)
        return std::unexpected(checked.error());
    return OrderedJson { { "position", position } };
}

OpResult verify_and_extract_op(Json const& args)
{
    // Declared before the limits that may point to it, and kept for the whole call.
    broker::SkillProofs proofs;
    auto const limits = limits_arg(args, proofs);
    // Both verdicts are read up front, so a malformed script throws before the archive is opened.
    auto const connector = scripted_verdict(args, "connectorVerifier");
    auto const skill = scripted_verdict(args, "skillVerifier");
    // The callbacks ignore what they are given and return the same verdict however often they are
    // called.
    auto const verified = broker::verify_and_extract(text_arg(args, "archive"), text_arg(args, "staging"), limits,
        [&](auto const&, auto const&) { return connector; },
        [&](auto const&, auto const&, auto const&, auto const&) { return skill; });
    if (!verified)
        return std::unexpected(verified.error());
    return broker::verified_package_json(*verified);
}

OpResult canonical_package_digest_op(Json const& args)
{
    std::vector<broker::TemplatePackageFile> files;
    for (auto const& element : probe_lines::arg(args, "files")) {
        auto file = broker::read_package_file(element);
        // A file entry that cannot be read is a fault in the arguments and throws, unlike a digest
        // failure further down, which is answered as an error.
        if (!file)
            throw probe_lines::BadArgument { "args.files: " + file.error() };
        files.push_back(std::move(*file));
    }
    auto const layout = probe_lines::u64_arg(args, "layout");
    // Checked before the cast to 8 bits, which would otherwise wrap: 256 would silently become
    // layout 0.
    if (layout > 255)
        throw probe_lines::BadArgument { "args.layout must be at most 255" };
    auto digest = broker::canonical_package_digest(files, static_cast<std::uint8_t>(layout));
    if (!digest)
        return std::unexpected(digest.error());
    return *digest;
}

OpResult capacity_error_op(Json const& args)
{
    return broker::package::limits::capacity_error(text_arg(args, "code"), text_arg(args, "path"),
        probe_lines::u64_arg(args, "actual"), probe_lines::u64_arg(args, "limit"),
        bool_arg(args, "actualIsLowerBound"), bool_arg(args, "declared"));
}

OpResult read_dependency_manifest_op(Json const& args)
{
    auto const manifest = broker::read_dependency_manifest(text_arg(args, "text"));
    if (!manifest)
        return std::unexpected(manifest.error());
    OrderedJson ids = OrderedJson::array();
    // Keeps the manifest's own order and reports each entry by its `id` and `kind`.
    for (auto const& entry : manifest->dependencies)
        ids.push_back(OrderedJson { { "id", entry.id }, { "kind", entry.kind } });
    return OrderedJson { { "schema_version", manifest->schema_version }, { "dependencies", std::move(ids) } };
}

OpResult valid_dependency_id_op(Json const& args)
{
    return broker::valid_dependency_id(text_arg(args, "id"), text_arg(args, "kind"));
}

OpResult validate_local_dependencies_op(Json const& args)
{
    // Both verifiers accept everything, so an error answered here comes from the validation itself
    // and not from a connector or skill verdict.
    return void_answer(broker::validate_local_dependencies(text_arg(args, "dir"),
        [](auto const&, auto const&) -> std::expected<void, std::string> { return {}; },
        [](auto const&, auto const&, auto const&, auto const&) -> std::expected<void, std::string> { return {}; }));
}

OpResult collect_package_files_op(Json const& args)
{
    std::filesystem::path const root = text_arg(args, "root");
    std::vector<broker::TemplatePackageFile> files;
    // The root is passed both as the base and as the directory to begin in. Files gathered before
    // a failure are dropped, since an error returns without them.
    auto const collected
        = broker::collect_package_files_inner(root, root, files, broker::ImportRecordHashing::Unbounded);
    if (!collected)
        return std::unexpected(collected.error());
    // Sorting by path makes the answer independent of the order in which the files were collected.
    std::sort(files.begin(), files.end(), [](auto const& a, auto const& b) { return a.path < b.path; });
    OrderedJson list = OrderedJson::array();
    for (auto const& file : files)
        list.push_back(broker::package_file_json(file));
    return list;
}

probe_lines::OpTable const& verification_ops()
{
    // Lives until the process ends and is never deleted, so the entry pointers handed out below
    // stay valid.
    static auto const& TABLE = *new probe_lines::OpTable {
        { "zip_precheck", zip_precheck },
        { "verify_and_extract", verify_and_extract_op },
        { "canonical_package_digest", canonical_package_digest_op },
        { "capacity_error", capacity_error_op },
        { "read_dependency_manifest", read_dependency_manifest_op },
        { "valid_dependency_id", valid_dependency_id_op },
        { "validate_local_dependencies", validate_local_dependencies_op },
        { "collect_package_files", collect_package_files_op },
    };
    return TABLE;
}

} // namespace

probe_lines::Op const* verification_op(std::string_view op) { return probe_lines::find_op(verification_ops(), op); }

} // namespace package_probe
