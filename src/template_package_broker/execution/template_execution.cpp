/*
 * Runs the template operations that a Gateway child asks for by control frame and sends each
 * result back as a frame. handle_request registers an accepted request under its process and
 * request identifiers and passes it to the execution lane; run_execution then starts the time
 * limit, calls execute inside a cancellation scope, removes the entry and replies. execute checks
 * the identity and the installed copy before it branches into building or connector staging, and
 * identity and tree are checked again after the long steps. The registry entry, the timer and the
 * running work share one cancellation token, so a cancel from any side reaches the work.
 */
#include "template_package_broker/execution/template_execution.h"

#include "template_package_broker/execution/execution_lane.h"

#include "auth/corvenath/tovrel_api/template_capabilities.h"
#include "gateway/file_selection_broker/source_ref_registry.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/runtime/command_dispatch.h"
#include "gateway/runtime/control_handlers.h"
#include "gateway/runtime/runtime_state.h"
#include "file_system/file_system.h"
#include "file_system/held_folder.h"
#include "logging/held_app_home.h"
#include "runtime/reply_slot.h"
#include "runtime/runtime.h"
#include "runtime/timer_service.h"
#include "shell/app_handle.h"
#include "support/ascii.h"
#include "template_package_broker/connectors/connector_staging.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/foundation/work_folders.h"
#include "template_package_broker/installed/installed_tree.h"
#include "template_package_broker/maintenance/maintenance_guard.h"
#include "template_package_broker/package/package_path.h"
#include "template_package_broker/publishing/snapshots.h"
#include "template_package_broker/recovery/local_copy.h"

#include <array>
#include <cerrno>
#include <exception>

namespace template_package_broker::execution {

namespace fs = std::filesystem;

static constexpr std::string_view EXECUTION_REQUEST = "template.execution.request";
static constexpr std::string_view EXECUTION_CANCEL = "template.execution.cancel";
static constexpr std::string_view EXECUTION_RESULT = "template.execution.result";
static constexpr std::string_view EXECUTION_PREPARE_FAILED = "template.package.prepare_failed";
static constexpr std::string_view EXECUTION_REF_INVALID = "template.package.ref_invalid";
static constexpr std::string_view REQUEST_ID_PREFIX = "texec_";
static constexpr std::array<std::string_view, 5> EXECUTION_OPERATIONS
    = { "verify", "inspect", "prepare", "capabilities", "stage-connector" };
// The largest 64-bit value. PreparedCleanup uses it to tell packages whose folder it must not
// delete by path from those whose staged folder it removes.
static constexpr std::uint64_t SNAPSHOT_NEVER_EXPIRES = ~std::uint64_t { 0 };

// Accepts "texec_" and 32 hexadecimal digits, 38 characters in all. The code that follows reads
// "requestId" as a string without a test of its own, so this check has to come first.
bool valid_request_id(Json const& frame)
{
    auto const found = frame.is_object() ? frame.find("requestId") : frame.end();
    if (!frame.is_object() || found == frame.end() || !found->is_string())
        return false;
    auto const& id = found->get_ref<std::string const&>();
    if (id.size() != REQUEST_ID_PREFIX.size() + 32 || !id.starts_with(REQUEST_ID_PREFIX))
        return false;
    for (char const c : std::string_view(id).substr(REQUEST_ID_PREFIX.size())) {
        bool const hex = ascii::is_hex_digit(c);
        if (!hex)
            return false;
    }
    return true;
}

std::size_t RequestKeyHash::operator()(RequestKey const& key) const noexcept
{
    // The process identifier is multiplied by a large odd constant before the xor, so that
    // neighbouring identifiers differ in more than their low bits.
    return std::hash<std::string> {}(key.request_id) ^ (std::hash<std::uint32_t> {}(key.pid) * 0x9E3779B97F4A7C15ULL);
}

// The one registry of the process, made on first use. handle_request adds the entries and
// run_execution erases them; a cancel only signals the token and leaves the entry in place.
RequestRegistry& requests()
{
    static RequestRegistry registry;
    return registry;
}

// A member of the frame, null when it is missing (or the frame is no object).
static Json frame_member(Json const& frame, std::string_view key)
{
    if (!frame.is_object())
        return nullptr;
    auto const found = frame.find(key);
    return found == frame.end() ? Json(nullptr) : *found;
}

// Gives no value both for a missing member and for one that is not text, so callers need no type
// check of their own.
static std::optional<std::string> frame_text(Json const& object, std::string_view key)
{
    auto const value = frame_member(object, key);
    if (!value.is_string())
        return std::nullopt;
    return value.get<std::string>();
}

OrderedJson result_frame(std::string const& request_id, std::expected<OrderedJson, std::string> const& outcome)
{
    // Keys in byte order, as every frame the backend assembles key by key.
    OrderedJson frame = OrderedJson::object();
    if (outcome) {
        frame["data"] = *outcome;
    } else {
        auto const& error = outcome.error();
        // Just two codes reach the requester as they are. Any other error is reported as a failed
        // preparation: "template.package.digest_mismatch", for example, goes out as
        // "template.package.prepare_failed".
        bool const kept = error == CANCELLED || error == IDENTITY_CHANGED;
        frame["error"] = OrderedJson { { "code", kept ? std::string_view(error) : EXECUTION_PREPARE_FAILED } };
    }
    frame["name"] = EXECUTION_RESULT;
    frame["ok"] = outcome.has_value();
    frame["requestId"] = request_id;
    frame["type"] = "control";
    return frame;
}

// Without verifiers in the environment this dereferences the app, so callers must have made sure
// that there is one; execute does so before its first use.
static NativeVerifiers execution_verifiers(ExecutionEnvironment const& environment)
{
    if (environment.verifiers)
        return *environment.verifiers;
    return native_verifiers(*environment.app);
}

PreparedCleanup::~PreparedCleanup()
{
    auto const home = logging::held_app_home();
    if (m_broker) {
        // With `keep` the last reference is spared and the earlier ones go. After a successful
        // prepare `refs` holds the staged source and then the snapshot, so 2 - 1 = 1 is released:
        // the source. Without `keep` both are released.
        std::size_t const released = keep && !refs.empty() ? refs.size() - 1 : refs.size();
        // The entries are moved out under the lock and their files deleted after it, so other
        // users of the registry do not wait for the disk.
        auto const dropped = m_broker->managed_packages.with_locked([&](auto& packages) {
            std::vector<ManagedPackage> gone;
            for (std::size_t at = 0; at < released; ++at) {
                auto const found = packages.find(refs[at]);
                if (found == packages.end())
                    continue;
                gone.push_back(std::move(found->second));
                packages.erase(found);
            }
            return gone;
        });
        if (dropped) {
            for (auto const& package : *dropped) {
                // A package with the never-expiring value is left out here. The claimed snapshot
                // folder is removed further down, by name and through the held folder.
                if (package.expires_at_ms != SNAPSHOT_NEVER_EXPIRES)
                    remove_owned_work_entry(package.staged_dir);
            }
            auto const managed = home ? home->folder_below(fs::path("template-package-broker") / "managed")
                                      : std::expected<file_system::HeldFolder, SystemError>(std::unexpect, home.error());
            // Covers the same references as the loop over the registry, so a spared package keeps
            // its record file too. When the app home or the folder could not be held, no record is
            // removed.
            for (std::size_t at = 0; managed && at < released; ++at)
                (void)managed->remove_file(refs[at] + ".json");
        }
    }
    // `snapshots` is set only once this request has made the folder itself. A request refused
    // because the identifier was taken therefore never deletes the other one's snapshot.
    if (snapshots && !keep)
        (void)snapshots->remove_tree(snapshot_name);
}

// Claims home/"template-package-broker"/"snapshots"/`snapshot_id` by making it: a snapshot id is prepared once.
// Answers the snapshots folder, held from the app home without following a link, so the claim and its removal
// stay in the broker's own folder whatever is swapped on the way.
static std::expected<file_system::HeldFolder, std::string> claim_snapshot_folder(std::string const& snapshot_id)
{
    auto const home = logging::held_app_home();
    if (!home)
        return package_error(STAGE_FAILED);
    auto snapshots
        = home->folder_below(fs::path("template-package-broker") / "snapshots", file_system::MissingFolders::Create);
    if (!snapshots || !home->sync())
        return package_error(STAGE_FAILED);
    // Making the folder is the claim: of two requests with the same identifier one creates it and
    // the other gets EEXIST, answered as an install conflict. Testing for the folder first would
    // leave a gap in which both could pass.
    if (auto made = snapshots->make_folder(snapshot_id, 0700); !made)
        return package_error(made.error().error_number == EEXIST ? INSTALL_CONFLICT : STAGE_FAILED);
    return std::move(*snapshots);
}

// Runs a file step on the blocking pool under this thread's cancellation token and waits for it (the wait frees
// the task-pool worker). An execution runs on the task pool so that its Gateway waits hold no blocking worker,
// which saves, installs and every other file command need; only its long file steps come here.
template <class Body>
static std::invoke_result_t<Body const&> on_blocking_pool(ExecutionEnvironment const& environment, Body const& body)
{
    using Result = std::invoke_result_t<Body const&>;
    // Read here, on the calling thread, because the pool's worker does not have this thread's
    // token.
    auto const token = foundation::execution_cancel::current();
    auto [sender, receiver] = runtime::make_reply_slot<Result>();
    // Safe: this frame waits below until the step has run or the runtime dropped it, so `body` outlives its use.
    environment.app->runtime().spawn_blocking([&body, token, sender = std::move(sender)]() mutable {
        // NB: The edge of a worker thread: an exception from the step is its failure.
        try {
            // Lives in the same block as the call of `body`, so the cancellation checks inside the
            // step see the caller's token for as long as it runs. Without a token nothing is
            // installed.
            std::optional<foundation::execution_cancel::detail::InstalledToken> installed;
            if (token)
                installed.emplace(*token);
            (void)sender.send(body());
        } catch (...) {
            (void)sender.send(Result(std::unexpect, std::string(STAGE_FAILED)));
        }
    });
    auto outcome = receiver.wait();
    // No outcome means that the closure was dropped before it could send, as happens when the
    // runtime shuts down; the step is then reported as failed.
    if (!outcome)
        return package_error(STAGE_FAILED);
    return std::move(*outcome);
}

// Computes the digest of the installed tree afresh and compares it with the one the request was
// accepted for. A difference means that the template changed while the request was at work.
static std::expected<void, std::string> tree_still_on_disk(fs::path const& template_dir, std::string const& expected)
{
    auto const digest = installed_tree_digest(template_dir);
    if (!digest)
        return std::unexpected(digest.error());
    if (*digest != expected)
        return package_error(INSTALL_CONFLICT);
    return {};
}

static std::expected<void, std::string> tree_still(
    ExecutionEnvironment const& environment, fs::path const& template_dir, std::string const& expected)
{
    return on_blocking_pool(environment, [&] { return tree_still_on_disk(template_dir, expected); });
}

// Filled by execute as its checks succeed and only read by the branches. `template_dir` is built
// after the template identifier was found valid, and `expected_tree_digest` is set after it
// matched the inspected copy, so a branch may rely on both.
struct CheckedRequest {
    mcp_editable_config::TemplateMaintenanceIdentity identity {};
    std::string template_id {};
    fs::path template_dir {};
    std::string expected_tree_digest {};
    Json params {};
};

// What a build keeps when it succeeds: nothing ("verify") or a named snapshot ("prepare").
enum class BuildOutcome { Verified, Snapshot };

// Prepares a managed package from the installed template and, for a snapshot, copies it into a
// folder of its own. Whatever has been made so far is released by `cleanup` on each early return,
// and also after a successful verify, because `keep` is set only at the very end of the snapshot
// path.
static std::expected<OrderedJson, std::string> build_for_request(
    ExecutionEnvironment const& environment, CheckedRequest const& request, BuildOutcome outcome)
{
    if (!environment.broker)
        return package_error(STAGE_FAILED);
    PreparedCleanup cleanup(environment.broker.get());
    LocalPrepareEnvironment const local { .app = *environment.app,
        .broker = *environment.broker,
        .control = { environment.gateway, &environment.app->runtime().timers(), environment.control_reply_limit },
        .verifiers = execution_verifiers(environment),
        .run_file_work = [&environment](std::function<void()> const& work) {
            (void)on_blocking_pool(environment, [&]() -> std::expected<void, std::string> {
                work();
                // on_blocking_pool needs a result type that can carry an error text, hence the
                // empty success around work that returns nothing.
                return {};
            });
        } };
    auto staged = prepare_local_template_source(local, request.template_id);
    if (!staged)
        return std::unexpected(std::move(staged.error()));
    // Recorded before the next check can return, so the package is released on those paths. It has
    // to come first in the list, because `keep` spares the last one.
    cleanup.refs.push_back(staged->managed_package_ref);
    if (auto live = foundation::execution_cancel::check(); !live)
        return std::unexpected(std::move(live.error()));
    // The digest was confirmed before the preparation, which takes time. It is compared again so
    // that a tree altered meanwhile does not pass as verified.
    if (auto same = tree_still(environment, request.template_dir, request.expected_tree_digest); !same)
        return std::unexpected(std::move(same.error()));
    if (auto same = check_prepared_install_identity(request.identity); !same)
        return std::unexpected(std::move(same.error()));
    if (outcome == BuildOutcome::Verified) {
        // A cancel that shows up here turns the success into the cancelled code. The package is
        // released either way.
        if (!foundation::execution_cancel::finish())
            return package_error(CANCELLED);
        return OrderedJson { { "verified", true } };
    }

    // Only a snapshot needs this identifier, so a verify request may leave it out. It becomes a
    // folder name, so it is checked before the claim.
    auto const snapshot_id = frame_text(request.params, "snapshotId");
    if (!snapshot_id || !valid_snapshot_id(*snapshot_id))
        return package_error(PATH_INVALID);
    auto folder = claim_snapshot_folder(*snapshot_id);
    if (!folder)
        return std::unexpected(std::move(folder.error()));
    // Handed over before the copy starts, so that a partly filled folder is removed as well when
    // the copy fails.
    cleanup.snapshots = std::move(*folder);
    cleanup.snapshot_name = *snapshot_id;
    auto const copied = on_blocking_pool(environment, [&] {
        return template_package_broker_copy_snapshot(*environment.app, staged->managed_package_ref, *snapshot_id,
            request.template_id, frame_text(request.params, "templateVersion"), *environment.broker);
    });
    if (!copied)
        return std::unexpected(copied.error());
    // The second and last reference, the one that `keep` spares.
    cleanup.refs.push_back(copied->managed_package_ref);
    if (auto live = foundation::execution_cancel::check(); !live)
        return std::unexpected(std::move(live.error()));
    // The copy was another long step, so both the identity and the tree are checked once more; the
    // earlier checks say nothing about the time since.
    if (auto same = check_prepared_install_identity(request.identity); !same)
        return std::unexpected(std::move(same.error()));
    if (auto same = tree_still(environment, request.template_dir, request.expected_tree_digest); !same)
        return std::unexpected(std::move(same.error()));
    // Formed before the commit, so that an exception here still counts as a failure and the
    // snapshot is taken away again.
    auto const record = to_json(*copied);
    if (!foundation::execution_cancel::finish())
        return package_error(CANCELLED);
    // Comes only after finish has succeeded. Set any earlier, it would leave a snapshot behind for
    // a request that is answered as cancelled.
    cleanup.keep = true;
    return record;
}

static std::expected<OrderedJson, std::string> stage_connector_for_request(
    ExecutionEnvironment const& environment, CheckedRequest const& request)
{
    auto const dependency_id = frame_text(request.params, "dependencyId");
    if (!dependency_id)
        return package_error(PATH_INVALID);
    // The shared pointer is built on an empty owner: it points at the Gateway state but does not
    // own it, so the state has to outlive this call. An empty verifier makes the staging verify
    // through this same Gateway.
    StagingEnvironment const staging { .gateway = { std::shared_ptr<gateway_runtime::GatewayRuntimeState>(
                                                        std::shared_ptr<void>(), environment.gateway),
                                           &environment.app->runtime(), environment.control_reply_limit },
        .broker = *environment.broker,
        .timers = environment.app->runtime().timers(),
        .verifier = environment.verifiers ? environment.verifiers->connector : ConnectorVerifier {} };
    // The false is `allow_confirmation`: a request from a Gateway child may not commit consents,
    // so a connector that needs them is not admitted this way.
    auto staged = stage_connector_dependency(staging, request.template_id, *dependency_id, false,
        request.expected_tree_digest);
    if (!staged)
        return std::unexpected(std::move(staged.error()));
    auto committed = check_prepared_install_identity(request.identity);
    // finish runs last, and only if the identity still holds, so a changed identity is reported as
    // such even when a cancel came in too.
    if (committed)
        committed = foundation::execution_cancel::finish();
    if (!committed) {
        // The reference was already announced at this point. It is withdrawn because it would
        // otherwise stay valid until its expiry, although the request is answered with an error.
        if (auto const reference = frame_text(*staged, "sourceFileRef"))
            file_selection_broker::issued_source_ref_registry().unregister(*reference);
        return std::unexpected(std::move(committed.error()));
    }
    return OrderedJson(*staged);
}

std::expected<OrderedJson, std::string> execute(ExecutionEnvironment const& environment, Json const& frame)
{
    if (auto live = foundation::execution_cancel::check(); !live)
        return std::unexpected(std::move(live.error()));
    auto identity = mcp_editable_config::current_template_maintenance_identity();
    if (!identity)
        return std::unexpected(std::move(identity.error()));
    // Stands before the first operation branch, so even "capabilities" is answered only for the
    // current profile and company.
    if (frame_text(frame, "profileId") != identity->cloud_external_user_id
        || frame_text(frame, "companyId") != identity->cloud_company_id)
        return package_error(IDENTITY_CHANGED);
    auto const operation = frame_text(frame, "operation").value_or("");
    // Needs neither the app nor a template, so it is answered before those are checked.
    if (operation == "capabilities")
        return OrderedJson(auth_corvenath::corvenath_tovrel_template_capabilities());
    if (!environment.app)
        return package_error(STAGE_FAILED);

    CheckedRequest request { .identity = *identity, .params = frame_member(frame, "params") };
    auto const template_id = frame_text(request.params, "templateId");
    // The identifier is about to be joined to the template root as a folder name, so it must be
    // found valid first.
    if (!template_id || !package::package_path::valid_template_directory_id(*template_id))
        return package_error(PATH_INVALID);
    request.template_id = *template_id;
    auto const root = current_template_root();
    if (!root)
        return std::unexpected(root.error());
    request.template_dir = *root / request.template_id;
    auto const verifiers = execution_verifiers(environment);
    auto const copy = on_blocking_pool(environment, [&] {
        return recovery::inspect_copy_with_mode(*root, request.template_id, identity->cloud_external_user_id,
            identity->cloud_company_id, verifiers.connector, skill_verifier_with_proofs(verifiers.skill, nullptr), true);
    });
    if (!copy)
        return std::unexpected(copy.error());
    // The inspection itself succeeded but found no copy under this identifier, which is kept apart
    // from an inspection that failed.
    if (!*copy)
        return package_error(EXECUTION_REF_INVALID);
    if (auto live = foundation::execution_cancel::check(); !live)
        return std::unexpected(std::move(live.error()));
    auto record = recovery::to_json(**copy);
    // Applies to "inspect" too: a copy in any other state is refused and its record is not
    // returned.
    if ((*copy)->state != "complete")
        return package_error(MANIFEST_INVALID);
    // The inspection may have taken long, so the identity is compared again before the record
    // leaves or work starts on it.
    if (auto same = check_prepared_install_identity(request.identity); !same)
        return std::unexpected(std::move(same.error()));
    if (operation == "inspect")
        return record;

    auto const expected = frame_text(request.params, "expectedTreeDigest");
    // The requester names the tree it means by its digest. Matching it against the copy just
    // inspected ties the later tree checks to that same tree.
    if (!expected || *expected != (*copy)->tree_digest)
        return package_error(INSTALL_CONFLICT);
    request.expected_tree_digest = *expected;
    if (operation == "stage-connector")
        return stage_connector_for_request(environment, request);
    // Of the operations that handle_request lets through, only "verify" and "prepare" get this
    // far, so anything but "verify" builds a snapshot. A new operation needs its own branch above
    // this line.
    return build_for_request(environment, request, operation == "verify" ? BuildOutcome::Verified : BuildOutcome::Snapshot);
}

// One accepted request, start to reply, on a task-pool worker (its long file steps go to the blocking pool): the
// time limit cancels it, and the reply goes to the child that asked only while that child still runs.
static void run_execution(ExecutionEnvironment const& environment, std::uint32_t pid, Json const& frame,
    foundation::execution_cancel::Cancellation const& token)
{
    auto const request_id = frame["requestId"].get<std::string>();
    auto& timers = environment.app->runtime().timers();
    // The limit counts from the start of the execution, so time spent waiting in the lane does not
    // use it up. The callback holds its own copy of the token.
    auto const timer = timers.schedule_after(environment.time_limit, [token] { token.cancel(); });
    std::expected<OrderedJson, std::string> outcome = package_error(STAGE_FAILED);
    // NB: The edge of a worker thread: an exception from the operation is its failure.
    try {
        // The scope makes the token the current one on this thread, which is how the checks in
        // execute and the steps below it see a cancel.
        outcome = foundation::execution_cancel::scope(token, [&] { return execute(environment, frame); });
    } catch (...) {
        outcome = package_error(STAGE_FAILED);
    }
    (void)timers.cancel(timer);
    (void)requests().with_locked([&](auto& running) { running.erase(RequestKey { pid, request_id }); });
    // The timer and the registry entry are already gone here, so a late cancel frame finds
    // nothing, and the identifier is free again even when there is no Gateway to reply through.
    if (!environment.gateway)
        return;
    (void)gateway_runtime::dispatch_template_execution_result(*environment.gateway, pid, result_frame(request_id, outcome));
}

// The result says whether the frame belongs to this handler, not whether it was accepted. A
// request with a bad identifier, an unknown operation or an identifier already running is consumed
// with true and gets no reply.
bool handle_request(ExecutionEnvironment const& environment, std::uint32_t pid, Json const& frame)
{
    if (frame_text(frame, "type") != "control")
        return false;
    auto const name = frame_text(frame, "name");
    if (name == EXECUTION_CANCEL) {
        if (!valid_request_id(frame))
            return true;
        RequestKey const key { pid, frame["requestId"].get<std::string>() };
        (void)requests().with_locked([&](auto& running) {
            auto const found = running.find(key);
            // The process is part of the key, and profile and company must equal those recorded
            // with the request, so a cancel frame that names others has no effect.
            if (found != running.end() && frame_member(frame, "profileId") == found->second.profile_id
                && frame_member(frame, "companyId") == found->second.company_id)
                found->second.cancellation.cancel();
        });
        return true;
    }
    if (name != EXECUTION_REQUEST)
        return false;
    if (!valid_request_id(frame))
        return true;
    auto const operation = frame_text(frame, "operation");
    if (!operation || std::ranges::find(EXECUTION_OPERATIONS, *operation) == EXECUTION_OPERATIONS.end())
        return true;
    if (!environment.app)
        return true; // nothing to run it on
    RequestKey key { pid, frame["requestId"].get<std::string>() };
    foundation::execution_cancel::Cancellation const token;
    auto const inserted = requests().with_locked([&](auto& running) {
        // try_emplace leaves an existing entry as it is, so a repeated identifier is dropped and
        // the first request keeps its token. Registering before queueing lets a cancel reach a
        // request that still waits in the lane; execute then stops at its first check.
        return running.try_emplace(key, RunningRequest { frame_member(frame, "profileId"), frame_member(frame, "companyId"), token }).second;
    });
    if (!inserted || !*inserted)
        return true;
    auto& runtime = environment.app->runtime();
    // Captured by value, because the task may start long after this call has returned.
    run_in_execution_lane(runtime, [environment, pid, frame, token] { run_execution(environment, pid, frame, token); });
    return true;
}

void cancel_process(std::uint32_t pid)
{
    (void)requests().with_locked([&](auto& running) {
        // Walks the whole registry, since the key is hashed from both identifiers and cannot be
        // looked up by process alone. Each execution still erases its own entry when it ends.
        for (auto& [key, request] : running) {
            if (key.pid == pid)
                request.cancellation.cancel();
        }
    });
}

void install_template_execution_handlers(gateway_runtime::GatewayControlHandlers& handlers, ExecutionSettings settings)
{
    handlers.execution_request = [settings](gateway_runtime::GatewayApp const& app, std::uint32_t pid, Json const& frame) {
        // No verifiers are set here, so these requests use the native ones.
        ExecutionEnvironment const environment { .app = app.shell,
            .gateway = app.state,
            .broker = settings.broker,
            .time_limit = settings.time_limit,
            .control_reply_limit = settings.control_reply_limit };
        return handle_request(environment, pid, frame);
    };
    handlers.cancel_executions = [](std::uint32_t pid) { cancel_process(pid); };
}

} // namespace template_package_broker::execution
