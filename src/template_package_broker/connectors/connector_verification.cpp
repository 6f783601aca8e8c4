/*
 * Makes a blocking call out of an exchange of frames. The calling thread registers a reply slot
 * under a command identifier, spawns a task that queues the two frames, and waits on the slot. The
 * router's handler, or the failure guard inside the task, removes the entry and fills the slot,
 * and the digest that comes back is compared with the expected one. The entry has to be registered
 * before the task is spawned, because an outcome that finds no entry is lost.
 */
#include "template_package_broker/connectors/connector_verification.h"

#include "gateway/client/connector_package_frames.h"
#include "gateway/file_selection_broker/package_selection.h"
#include "gateway/runtime/command_dispatch.h"
#include "runtime/runtime.h"
#include "support/ascii.h"
#include "support/str_cat.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/execution_cancel.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/gateway_link/template_gateway.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace template_package_broker {

namespace connectors::connector_verification_waiters {

void deliver(std::string const& command_id, Outcome outcome)
{
    deliver_to_waiter(WAITERS, command_id, std::move(outcome));
}

std::size_t waiting_count() { return waiter_count(WAITERS); }

} // namespace connectors::connector_verification_waiters

namespace {

using connectors::connector_verification_waiters::Outcome;

// The waiting caller learns of any failure of the offering task as the one code; the task's own reason is not
// kept. Armed from the start, so a task the runtime drops unrun (at shutdown) still ends the wait at once.
class OfferingFailure {
public:
    explicit OfferingFailure(std::string command_id)
        : m_command_id(std::move(command_id))
    {
    }
    // Leaves the source disarmed. Otherwise the moved-from local in verify_connector_through would
    // report a failure on its own destruction, although the task had queued both frames.
    OfferingFailure(OfferingFailure&& other) noexcept
        : m_command_id(std::move(other.m_command_id))
        , m_armed(std::exchange(other.m_armed, false))
    {
    }
    OfferingFailure& operator=(OfferingFailure&&) = delete;
    ~OfferingFailure()
    {
        // Runs when the task's closure is destroyed, whether it failed or never ran. If the waiter
        // has already left, deliver finds no entry and nothing happens.
        if (m_armed)
            connectors::connector_verification_waiters::deliver(m_command_id, std::unexpected(std::string(CONNECTOR_VERIFIER_UNAVAILABLE)));
    }
    void disarm() { m_armed = false; }

private:
    std::string m_command_id;
    bool m_armed = true;
};

bool offering_cancelled(std::optional<foundation::execution_cancel::Cancellation> const& token)
{
    // Without a token the caller has no cancellation scope, so nothing counts as cancelled.
    return token && token->is_cancelled();
}

// Queues "package.source_ref" and then the verify command. False on any failure, including a cancel seen between
// the steps (which is how a cancelled verification stops the task).
bool offer_connector_package(gateway_runtime::GatewayRuntimeState* state, std::filesystem::path const& package_file,
    std::string const& command_id, std::optional<foundation::execution_cancel::Cancellation> const& token)
{
    if (offering_cancelled(token) || !state)
        return false;
    auto prepared = file_selection_broker::prepare_connector_package_selection(package_file, now_ms());
    if (!prepared || offering_cancelled(token))
        return false;
    // Both frames must name this same reference: the first announces it, the second asks for the
    // file behind it to be checked. Hence the order of the two dispatches.
    auto const reference = prepared->selection.source_file_ref;
    if (!gateway_runtime::dispatch_gateway_frame(*state, std::move(prepared->frame)))
        return false;
    auto frame = gateway_client::build_connector_package_verify_frame(reference, std::nullopt, command_id);
    // The last look at the token. A cancel that comes after it no longer holds the command back
    // and only ends the caller's wait.
    if (!frame || offering_cancelled(token))
        return false;
    return gateway_runtime::dispatch_gateway_frame(*state, std::move(*frame)).has_value();
}

// Removes the verification's entry on every way out; dropping the sender closes the slot if it is still open.
class VerificationCleanup {
public:
    explicit VerificationCleanup(std::string command_id)
        : m_command_id(std::move(command_id))
    {
    }
    // After a normal reply the entry is already gone and this finds nothing. It matters after a
    // timeout or a cancel, when the entry would otherwise stay in the process-wide registry.
    ~VerificationCleanup() { (void)take_waiter(connectors::connector_verification_waiters::WAITERS, m_command_id); }
    VerificationCleanup(VerificationCleanup const&) = delete;
    VerificationCleanup& operator=(VerificationCleanup const&) = delete;

private:
    std::string m_command_id;
};

} // namespace

std::expected<void, std::string> require_connector_digest(std::string_view actual, std::string_view expected)
{
    constexpr std::string_view PREFIX = "sha256:";
    // The prefix has 7 characters, so a well-formed digest has 71. The size test comes first and
    // keeps the iterator arithmetic in range. A malformed digest fails even when `expected` holds
    // the same text.
    bool const well_formed = actual.size() == PREFIX.size() + 64 && actual.starts_with(PREFIX)
        && std::all_of(actual.begin() + PREFIX.size(), actual.end(),
            [](char c) { return ascii::is_lower_hex_digit(c); });
    if (!well_formed || actual != expected)
        return std::unexpected(std::string(DIGEST_MISMATCH));
    return {};
}

std::expected<void, std::string> verify_connector_through(TemplateGateway const& gateway,
    std::filesystem::path const& package_file, std::string const& expected_digest)
{
    if (auto cancelled = foundation::execution_cancel::check(); !cancelled)
        return std::unexpected(std::move(cancelled.error()));
    auto const command_id = str_cat(CONNECTOR_VERIFY_COMMAND_PREFIX, opaque_ref(CONNECTOR_VERIFY_REF_PREFIX));
    auto slot = runtime::make_reply_slot<Outcome>();
    auto const registered = connectors::connector_verification_waiters::WAITERS.with_locked([&](auto& waiters) {
        // An entry already under this identifier is replaced, which closes its slot.
        waiters.insert_or_assign(command_id, std::move(slot.sender));
    });
    if (!registered)
        return std::unexpected(std::string(CONNECTOR_VERIFIER_UNAVAILABLE));
    // Stands right after the registration, so each return below removes the entry.
    VerificationCleanup const cleanup(command_id);

    if (!gateway.runtime)
        return std::unexpected(std::string(CONNECTOR_VERIFIER_UNAVAILABLE));
    // The offering task runs on another thread, outside this thread's cancellation scope, so the
    // token has to travel in its closure.
    auto const token = foundation::execution_cancel::current();
    // A second slot that tells only of the task's end. Its sender lives in the closure, so the
    // wait on it ends when the task sends or is dropped.
    auto [task_done, task_ended] = runtime::make_reply_slot<bool>();
    OfferingFailure failure(command_id);
    // The captures are copies because a caller that gives up at the reply limit returns without
    // waiting for the task.
    gateway.runtime->spawn([state = gateway.state, package_file, command_id, token, failure = std::move(failure),
                               task_done = std::move(task_done)]() mutable {
        if (offer_connector_package(state.get(), package_file, command_id, token))
            failure.disarm();
        (void)task_done.send(true);
    });

    auto received = foundation::execution_cancel::receive(slot.receiver, gateway.reply_limit);
    if (!received && received.error() == CANCELLED)
        (void)task_ended.wait(); // the task sees the cancel between its steps; its end (or drop) closes the slot
    // Two layers of failure: here no reply came in at all, below a reply came but carries an error
    // code instead of a digest.
    if (!received)
        return std::unexpected(std::move(received.error()));
    if (!*received)
        return std::unexpected(std::move(received->error()));
    return require_connector_digest(**received, expected_digest);
}

std::expected<void, std::string> verify_native_connector(
    shell::AppHandle& app, std::filesystem::path const& package_file, std::string const& expected_digest)
{
    return verify_connector_through(template_gateway(app), package_file, expected_digest);
}

void install_connector_verification_handlers(gateway_runtime::GatewayControlHandlers& handlers)
{
    handlers.connector_verification = [](std::string const& command_id, Outcome outcome) {
        connectors::connector_verification_waiters::deliver(command_id, std::move(outcome));
    };
    // Once replies are lost no outcome can arrive by identifier, so closing the slots ends the
    // waits now and not at the reply limit.
    handlers.verification_replies_lost = [] { close_all_waiters(connectors::connector_verification_waiters::WAITERS); };
}

} // namespace template_package_broker
