/*
 * Exposes the installed-template functions as ops, and lets a caller interrupt the ones that
 * replace or recover an install. A name is found in one table; its handler converts the arguments,
 * calls the broker and answers with the value, null or the error text. The replacing and
 * recovering handlers also create a `StopAtStep`, which arms the process-wide write step counter
 * for the length of that op. Its destructor disarms the counter, so a stop set for one op does not
 * carry over to the next.
 */
#include "install_ops.h"
#include "write_step_counter.h"

#include "file_system/file_system.h"
#include "support/utf8.h"
#include "template_package_broker/installed/install_journal.h"
#include "template_package_broker/installed/installed_tree.h"
#include "template_package_broker/installed/portable_content.h"
#include "template_package_broker/installed/template_lineage.h"

#include <iostream>
#include <optional>
#include <vector>

namespace package_probe {

namespace {

namespace broker = template_package_broker;
using probe_lines::OpResult;
using probe_lines::optional_text_arg;
using probe_lines::text_arg;

OpResult install_void_answer(std::expected<void, std::string> const& outcome)
{
    if (!outcome)
        return std::unexpected(outcome.error());
    return nullptr;
}

// Nothing is converted: 0, 1 or the text "true" is a bad argument, not a flag.
bool install_bool_arg(Json const& args, std::string_view key)
{
    auto const& value = probe_lines::arg(args, key);
    if (!value.is_boolean())
        throw probe_lines::BadArgument { "args." + std::string(key) + " must be a boolean" };
    return value.get<bool>();
}

// With `stopAtStep` N the process ends just before its N-th mutating file call, as a crash there would. The
// answers so far are flushed first, so the caller sees every line before the stop.
class StopAtStep {
public:
    explicit StopAtStep(Json const& args)
    {
        auto const stop_at = probe_lines::optional_u64_arg(args, "stopAtStep");
        // Without the argument `m_set` stays false, and the destructor leaves the counter alone.
        if (!stop_at)
            return;
        std::cout.flush();
        package_probe::exit_before_write_step(*stop_at);
        m_set = true;
    }
    // Runs on an ordinary return and also when a bad argument throws after arming, so either way
    // the next op starts with no stop set.
    ~StopAtStep()
    {
        if (m_set)
            package_probe::keep_running_at_every_write_step();
    }
    // A copy would disarm the counter when it was destroyed, while the first object still relied
    // on it.
    StopAtStep(StopAtStep const&) = delete;
    StopAtStep& operator=(StopAtStep const&) = delete;

private:
    bool m_set = false;
};

OpResult replace_checked_directory_op(Json const& args)
{
    std::filesystem::path const target = text_arg(args, "target");
    std::filesystem::path const backup = text_arg(args, "backup");
    auto const target_error = optional_text_arg(args, "checkTargetError");
    auto const backup_error = optional_text_arg(args, "checkBackupError");
    // Stands in for the real tree check: it fails with the scripted text for the target or the
    // backup and passes other paths. Paths are compared by their elements, not on disk, so "/a/t"
    // and "/a/./t" count as different trees and the error scripted for one is not given for the
    // other.
    auto const check = [&](std::filesystem::path const& tree) -> std::expected<void, std::string> {
        if (tree == target && target_error)
            return std::unexpected(*target_error);
        if (tree == backup && backup_error)
            return std::unexpected(*backup_error);
        return {};
    };
    auto const replacing = install_bool_arg(args, "replacing") ? broker::Replacing::Yes : broker::Replacing::No;
    // Armed after the arguments above are read, right before the replacement. The object needs a
    // name: an unnamed one would be destroyed at the end of its own statement, and the stop with
    // it.
    StopAtStep const stop(args);
    return install_void_answer(
        broker::replace_checked_directory(text_arg(args, "partial"), target, backup, replacing, check));
}

OpResult recover_install_transaction_op(Json const& args)
{
    std::filesystem::path const dir = text_arg(args, "dir");
    StopAtStep const stop(args);
    return install_void_answer(broker::recover_install_transaction(dir));
}

OpResult capture_install_baseline_op(Json const& args)
{
    // Stays empty when no path is given, so the broker is told that there is none instead of
    // getting an empty path.
    std::optional<std::filesystem::path> existing;
    if (auto path = optional_text_arg(args, "existingFilePath"))
        existing = *path;
    std::vector<broker::ExpectedInstallFile> files;
    // An absent list and a null one both mean no expected files. Anything else that is not an
    // array is a bad argument, and each element must supply its own `path` and `sha256`.
    if (auto const found = args.find("expectedFiles"); found != args.end() && !found->is_null()) {
        if (!found->is_array())
            throw probe_lines::BadArgument { "args.expectedFiles must be an array" };
        for (auto const& file : *found)
            files.push_back({ text_arg(file, "path"), text_arg(file, "sha256") });
    }
    auto baseline = broker::capture_install_baseline(text_arg(args, "dir"), existing,
        optional_text_arg(args, "expectedContent"), files, probe_lines::optional_u64_arg(args, "expectedModifiedAt"));
    if (!baseline)
        return std::unexpected(std::move(baseline.error()));
    // The digest check needs the baseline just captured, so it runs second, and a capture error is
    // reported before a digest mismatch could be.
    if (auto checked = broker::check_expected_install_tree(*baseline, optional_text_arg(args, "expectedTreeDigest"));
        !checked)
        return std::unexpected(std::move(checked.error()));
    // Keeps all three keys in the answer: a value the baseline lacks shows as null, not as a
    // missing key.
    auto const or_null = [](auto const& value) { return value ? OrderedJson(*value) : OrderedJson(nullptr); };
    return OrderedJson { { "checkedFileModifiedMs", or_null(baseline->checked_file_modified_ms) },
        { "treeDigest", or_null(baseline->tree_digest) }, { "checkedFileName", or_null(baseline->checked_file_name) } };
}

OpResult recover_proven_install_op(Json const& args)
{
    // The proof is read before the stop is armed and before the directory is touched. A proof that
    // cannot be read is answered as an error text, not thrown as a bad argument.
    auto proof = broker::read_install_recovery_proof(probe_lines::arg(args, "proof"));
    if (!proof)
        return std::unexpected(std::move(proof.error()));
    std::filesystem::path const dir = text_arg(args, "dir");
    StopAtStep const stop(args);
    auto phase = broker::recover_proven_install(dir, *proof);
    if (!phase)
        return std::unexpected(std::move(phase.error()));
    return *phase;
}

OpResult retired_attachment_set_op(Json const& args)
{
    auto retired = broker::retired_attachment_set(text_arg(args, "dir"));
    if (!retired)
        return std::unexpected(std::move(retired.error()));
    // Starts as an array so that an empty set answers [] and not null.
    OrderedJson list = OrderedJson::array();
    for (auto const& path : *retired)
        list.push_back(path);
    return list;
}

probe_lines::OpTable const& install_ops()
{
    static probe_lines::OpTable const TABLE = {
        { "install_journal_path",
            [](Json const& args) -> OpResult {
                auto path = broker::install_journal_path(text_arg(args, "dir"));
                if (!path)
                    return std::unexpected(std::move(path.error()));
                // A native path may hold bytes that are not UTF-8, which JSON text cannot carry,
                // so the path goes through the lossy conversion.
                return utf8::lossy(path->native());
            } },
        { "install_directory_exists",
            [](Json const& args) -> OpResult {
                auto exists = broker::install_directory_exists(text_arg(args, "path"));
                if (!exists)
                    return std::unexpected(std::move(exists.error()));
                return *exists;
            } },
        { "replace_checked_directory", replace_checked_directory_op },
        { "recover_install_transaction", recover_install_transaction_op },
        { "installed_tree_digest",
            [](Json const& args) -> OpResult {
                auto digest = broker::installed_tree_digest(text_arg(args, "dir"));
                if (!digest)
                    return std::unexpected(std::move(digest.error()));
                return *digest;
            } },
        { "capture_install_baseline", capture_install_baseline_op },
        { "recover_proven_install", recover_proven_install_op },
        { "copy_portable_template_content",
            [](Json const& args) -> OpResult {
                return install_void_answer(
                    broker::copy_portable_template_content(text_arg(args, "source"), text_arg(args, "destination")));
            } },
        { "retired_attachment_set", retired_attachment_set_op },
        { "strip_template_lineage",
            [](Json const& args) -> OpResult { return broker::strip_template_lineage(text_arg(args, "text")); } },
        { "validate_local_metadata",
            [](Json const& args) -> OpResult {
                return install_void_answer(broker::validate_local_metadata(probe_lines::arg(args, "value")));
            } },
    };
    return TABLE;
}

} // namespace

// The pointer refers into the static table and so stays usable after this call.
probe_lines::Op const* install_op(std::string_view op) { return probe_lines::find_op(install_ops(), op); }

} // namespace package_probe
