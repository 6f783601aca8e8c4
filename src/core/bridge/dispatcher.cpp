/*
 * Turns a named call from the page into one run of its body and one reply. create resolves each
 * binding to a table index once, and handle_command then picks the route: a spawned task for
 * asynchronous commands, a pool thread or lane for blocking ones, and the calling thread for the
 * rest. Each route checks the arguments before run_checked builds the context, runs the body and
 * replies. The invocation is moved along the route, so its reply channel has a single owner at
 * each step.
 */
#include "core/bridge/dispatcher.h"

#include "core/bridge/argument_reader.h"
#include "core/bridge/command_table.h"
#include "runtime/runtime.h"
#include "shell/app_handle.h"

#include <cassert>
#include <exception>
#include "support/str_cat.h"

// Doubles as a marker: is_implemented compares an entry's body with this function's address, so it
// must not be bound as a real body.
static CommandResult not_implemented(CommandContext& context)
{
    return command_failure(str_cat(context.command(), " is not implemented yet"));
}

std::expected<std::unique_ptr<CommandDispatcher>, std::string>
CommandDispatcher::create(std::vector<CommandBindings> const& bindings, SharedStates const& states,
                          shell::AppHandle& app)
{
    std::vector<Entry> entries(command_table::all().size());
    for (auto const& group : bindings) {
        for (auto const& binding : group) {
            auto index = command_table::find(binding.name);
            if (!index)
                return std::unexpected(str_cat("command body bound to unknown command ", binding.name));
            // Relies on unbound entries still having a null body, which is why the placeholder is
            // filled in only after all bindings are read.
            if (entries[*index].body)
                return std::unexpected(str_cat("command ", binding.name, " bound twice"));
            bool const asynchronous = command_table::all()[*index].kind == CommandKind::Asynchronous;
            // handle_command looks at lanes only on its asynchronous and blocking-pool routes, so
            // a lane on another command would be silently ignored.
            if (binding.lane != CommandLane::None && binding.run_on != RunOn::BlockingPool && !asynchronous)
                return std::unexpected(str_cat("command ", binding.name, " has a lane but runs on the event loop"));
            entries[*index] = Entry{binding.body, binding.run_on, binding.lane};
        }
    }
    for (auto& entry : entries) {
        if (!entry.body)
            entry.body = not_implemented;
    }
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<CommandDispatcher>(new CommandDispatcher(std::move(entries), states, app));
}

CommandDispatcher::CommandDispatcher(std::vector<Entry> entries, SharedStates const& states, shell::AppHandle& app)
    : m_entries(std::move(entries)), m_states(states), m_app(app)
{
    // Starts at 1 because slot 0 belongs to CommandLane::None and stays null.
    for (std::size_t lane = 1; lane < m_lanes.size(); ++lane)
        m_lanes[lane] = std::make_unique<runtime::OrderedLane>(app.runtime());
}

void CommandDispatcher::post_to_lane(CommandLane lane, runtime::Task task)
{
    assert(lane != CommandLane::None && "work of the program's own goes to a named lane");
    m_lanes[static_cast<std::size_t>(lane)]->post(std::move(task));
}

bool CommandDispatcher::is_implemented(std::string_view name) const
{
    auto index = command_table::find(name);
    return index && m_entries[*index].body != not_implemented;
}

// The one place where a body's exception becomes an answer, so nothing escapes into the shell.
static CommandResult run_body(CommandBody body, CommandContext& context)
{
    try {
        return body(context);
    } catch (std::exception const& error) {
        return command_failure(str_cat("command ", context.command(), " failed: ", std::string_view(error.what())));
    } catch (...) {
        return command_failure(str_cat("command ", context.command(), " failed"));
    }
}

// Empties the payload, so arguments must be checked before this runs. A payload that is not Json
// yields a default Json.
static Json take_json(InvocationPayload& payload)
{
    if (auto* json = std::get_if<Json>(&payload))
        return std::move(*json);
    return Json();
}

void CommandDispatcher::run_now(std::size_t index, Invocation&& invocation)
{
    auto const& spec = command_table::all()[index];
    auto checked = argument_reader::check_arguments(spec, invocation.payload, m_states);
    if (!checked) {
        invocation.reply(command_failure(std::move(checked.error())));
        return;
    }
    run_checked(index, std::move(invocation));
}

void CommandDispatcher::run_checked(std::size_t index, Invocation&& invocation)
{
    CommandContext context(command_table::all()[index].name, take_json(invocation.payload), m_states, m_app);
    invocation.reply(run_body(m_entries[index].body, context));
    // Comes after the reply, so work the body left for later cannot delay the answer.
    context.run_after_answer();
}

bool CommandDispatcher::handle_command(Invocation&& invocation)
{
    auto index = command_table::find(invocation.command);
    if (!index)
        return false;
    auto const& spec = command_table::all()[*index];
    // Tested before run_on, so a binding's run_on has no effect on an asynchronous command.
    if (spec.kind == CommandKind::Asynchronous) {
        // Safe: the dispatcher lives until the runtime has shut down.
        auto start = [this, index = *index, call = std::move(invocation)]() mutable {
            // The call is moved twice, into the starter and then into the task, so the starter can
            // run only once.
            m_app.runtime().spawn([this, index, call = std::move(call)]() mutable { run_now(index, std::move(call)); });
        };
        // NB: One that takes a lane's state starts from the lane, once every call sent before it has taken effect
        // (a grant is in force for a hash sent after it); it holds the lane only for the start.
        if (auto const lane = m_entries[*index].lane; lane != CommandLane::None)
            post_to_lane(lane, std::move(start));
        else
            start();
        return true;
    }
    if (m_entries[*index].run_on == RunOn::BlockingPool) {
        auto checked = argument_reader::check_arguments(spec, invocation.payload, m_states);
        if (!checked) {
            invocation.reply(command_failure(std::move(checked.error())));
            return true;
        }
        // Checked here so a bad call is answered without waiting for a blocking thread.
        // Safe: the dispatcher lives until the runtime has shut down.
        auto run = [this, index = *index, call = std::move(invocation)]() mutable { run_checked(index, std::move(call)); };
        if (auto const lane = m_entries[*index].lane; lane != CommandLane::None)
            post_to_lane(lane, std::move(run));
        else
            m_app.runtime().spawn_blocking(std::move(run), runtime::OnShutdown::Block);
        return true;
    }
    run_now(*index, std::move(invocation));
    return true;
}
