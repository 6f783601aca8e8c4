/*
 * Runs browser sign-in and sign-out behind three bridge commands. Both starts bind a loopback
 * listener first, because its port goes into the address handed to the browser, then spawn the
 * task that serves it, and only then open the page. A sign-in puts its AbortSignal into the shared
 * slot of active_login_flow, which admits one flow at a time and lets a cancel reach it. Its task
 * answers browser requests until one settles the sign-in, then closes the port, empties the slot
 * and emits the event, in that order. A sign-out takes no slot and has a deadline instead.
 */
#include "auth/corvenath/login_flow.h"

#include "auth/corvenath/callback_http.h"
#include "auth/corvenath/cloud_web_address.h"
#include "auth/corvenath/credential_store.h"
#include "auth/corvenath/log_component.h"
#include "auth/corvenath/login_flow_support.h"
#include "auth/corvenath/network_log.h"
#include "logging/log_writer.h"
#include "platform/shell_open.h"
#include "runtime/blocking_scope.h"
#include "runtime/reply_slot.h"
#include "runtime/runtime.h"
#include "shell/app_handle.h"
#include "support/ascii.h"
#include "support/hex.h"
#include "support/str_cat.h"
#include "support/system_random.h"
#include "support/unicode_trim.h"

#include <array>
#include <cstdio>
#include <variant>

namespace auth_corvenath {

namespace {

void log_at(logging::LogLevel level, std::string_view event, std::string const& message)
{
    logging::log_with_level(level, LOG_COMPONENT, event, message);
}

std::string_view flag(bool on) { return on ? "true" : "false"; }

// Folds absent and blank into one case, so callers test once: a callback with `token=` counts as
// one without a token.
std::optional<std::string> trimmed_non_blank(std::optional<std::string> const& text)
{
    if (!text)
        return std::nullopt;
    return string_utils::non_empty_string(*text);
}

// Closed (never sent) when the flow's context goes, after its listener: a start that aborts its own flow waits
// on it, so the port is shut before the start answers.
using ListenerClosed = runtime::ReplySender<bool>;

// All that a running sign-in owns. It is moved into the flow task, and its end is what shuts the
// port and releases a start waiting on `closed`; members are destroyed in reverse order, so the
// order of the first two matters.
struct LoginFlowContext {
    ListenerClosed closed; // first: it goes last, after the listener
    BoundListener listener;
    // Also the flow's identity: the slot holds the same pointer, and clearing or aborting one
    // particular flow compares against it.
    std::shared_ptr<AbortSignal> abort;
    shell::AppHandle* app = nullptr; // Safe: the application handle lives until the process exits.
    std::string backend;
    std::string flavor;
    std::string env;
    // The value a completing callback has to bring back; it went out inside the redirect address,
    // and for the corvenath backend as `state` too.
    std::string trace_id;
    std::string locale;
    std::string member_center;
    bool show_member_center = true;
};

// How the accept loop ends: completed (the event to emit), a reported failure (its event, already decided), an
// unreported failure (the flow task reports it), or an abort (nothing at all).
struct Completed { AuthLoginCallbackPayload payload; };
// The browser already has its failure page when this is returned; only the event is left to send.
struct ReportedFailure { AuthLoginErrorPayload payload; };
// The listener itself failed, so there is no callback to take a trace id from; the flow's own is
// used for the event.
struct UnreportedFailure { std::string message; };
struct Aborted {};
using LoginCallbackOutcome = std::variant<Completed, ReportedFailure, UnreportedFailure, Aborted>;

// Judges one callback and writes the browser's page for it. An empty result means the sign-in is
// still open and the accept loop must go on; a value ends the flow. The checks run in order: a
// reported error, then the trace id, then whether there is a code or token at all.
std::optional<LoginCallbackOutcome> evaluate_callback(LoginFlowContext const& flow, int connection, net::Url const& url)
{
    auto read = [&](std::string_view name) { return parse_query_param(url, name); };
    auto const token = trimmed_non_blank(read("token"));
    auto const code = trimmed_non_blank(read("code"));
    // Kept as received next to the trimmed form: the log lines and the missing-token failure show
    // what the browser sent, while the comparison and the payload use the trimmed one.
    auto const raw_trace_id = read("trace_id");
    auto const trace_id = trimmed_non_blank(raw_trace_id);
    auto const state = trimmed_non_blank(read("state"));
    // Lower case and trimmed, so `Access_Denied` still gives the cancelled message; another value
    // such as `Server_Error` is shown as `server_error`.
    auto const error = ascii::to_lower(string_utils::trim_white_space(read("error").value_or("")));
    auto const google = trimmed_non_blank(read("google_access_token"));
    auto const login = ascii::to_lower(string_utils::trim_white_space(read("login").value_or("")));

    // Writes the page before returning, because the accept loop gives up the connection as soon as
    // it gets an outcome.
    auto fail = [&](std::optional<std::string> trace, std::string message) -> LoginCallbackOutcome {
        write_login_callback_response(connection, LoginPageKind::Failed, flow.locale, flow.member_center,
                                      flow.show_member_center);
        return ReportedFailure{{std::move(trace), std::move(message)}};
    };

    // Reported under the flow's own trace id, since an error reply need not carry one.
    if (!error.empty())
        return fail(flow.trace_id, error == "access_denied" ? std::string("Login authorization was cancelled.")
                                                            : str_cat("Login authorization failed: ", error));
    // A completing callback must carry this flow's own trace id back, or a page elsewhere could hand us its code
    // or token (login CSRF): a code through `state`, a token through `trace_id` or `state`.
    auto matches = [&](std::optional<std::string> const& value) {
        return value && equal_in_constant_time(*value, flow.trace_id);
    };
    // When both a code and a token arrive, the code decides: a matching `trace_id` without a
    // matching `state` is refused here, even though it would do for a token alone.
    if (code && !matches(state))
        return fail(flow.trace_id, "Login authorization state does not match.");
    if (!code && token && !matches(trace_id) && !matches(state))
        return fail(flow.trace_id, "Login authorization state does not match.");
    if (!code && !token) {
        auto text = str_cat("login callback completed without token/code; login_result=", login,
                            " trace_id=", raw_trace_id.value_or(""));
        // The page reports success but brought no code or token. The flow stays open for a later
        // request that has one; any other `login` value ends it as a failure.
        if (login == "success") {
            auto waiting = str_cat(text, "; continuing to wait for desktop login code");
            print_auth_line(waiting);
            log_at(logging::LogLevel::Warn, "auth.login.callback_waiting_for_code", waiting);
            write_login_waiting_response(connection);
            return std::nullopt;
        }
        print_auth_line(text);
        log_at(logging::LogLevel::Error, "auth.login.callback_missing_token", text);
        return fail(raw_trace_id, text);
    }
    // Builds the same facts for two outputs, with ", " for the stderr line and " " for the log.
    // Code and tokens appear only as true or false, so their values stay out of both.
    auto const details = [&](std::string_view separator) {
        return str_cat("flavor=", flow.flavor, separator, "env=", flow.env, separator, "locale=", flow.locale, separator,
                       "trace_id=", raw_trace_id.value_or(""), separator, "has_google_token=", flag(google.has_value()),
                       separator, "has_code=", flag(code.has_value()), separator, "has_token=", flag(token.has_value()));
    };
    print_auth_line(str_cat("callback received, ", details(", ")));
    log_corvenath_info("auth.login.callback_received", str_cat("callback received ", details(" ")));
    // A token finishes the sign-in, so its page says complete; a code alone gets the in-progress
    // page.
    write_login_callback_response(connection, token ? LoginPageKind::Complete : LoginPageKind::InProgress, flow.locale,
                                  flow.member_center, flow.show_member_center);
    return Completed{{.trace_id = trace_id, .state = state, .code = code, .token = token, .google_access_token = google}};
}

// Serves one connection at a time until a callback settles the sign-in, the flow is aborted or
// accepting fails. Bad or unrelated requests are answered and the loop goes on, so a stray
// connection does not cost the user the sign-in.
LoginCallbackOutcome accept_loop(LoginFlowContext const& flow)
{
    // No deadline: the user may take as long as they like in the browser, and the abort signal is
    // the way out.
    auto const forever = std::chrono::steady_clock::time_point::max();
    for (;;) {
        auto accepted = accept_connection(flow.listener, flow.abort.get(), forever);
        if (accepted.end == WaitEnd::Aborted)
            return Aborted{};
        if (accepted.end != WaitEnd::Ready)
            return UnreportedFailure{str_cat("login callback accept failed: ", accepted.error)};
        // Borrowed from `accepted`, which must stay in scope until the reply is written.
        int const connection = accepted.connection.get();
        auto request = read_http_request(connection, flow.abort.get());
        if (!request) {
            // The abort signal is watched while reading too, so a connection that stalls halfway
            // cannot hold up a cancel.
            if (request.error().kind == RequestReadFailure::Aborted)
                return Aborted{};
            // A connection that never spoke is closed unanswered; the others get the waiting page.
            if (request.error().kind != RequestReadFailure::Silent)
                write_login_waiting_response(connection);
            continue;
        }
        auto target = parse_http_target(*request);
        if (!target) {
            write_login_waiting_response(connection);
            continue;
        }
        // Only this redacted form is printed, since the target itself can hold the code or a
        // token.
        auto const redacted = redact_callback_request_target(*target);
        print_auth_line(str_cat("callback request ", redacted));
        // Browsers ask for the icon on their own. Further down, such a request would have no code
        // or token and would end the flow as a failure, so it has to be caught before
        // evaluate_callback.
        if (target->starts_with("/favicon.ico")) {
            write_no_content_response(connection);
            continue;
        }
        // Only raises the window. Like the icon, it must not reach evaluate_callback, where it
        // would count as a failed sign-in.
        if (target->starts_with("/auth/activate-app")) {
            activate_main_window(*flow.app);
            write_acknowledgement_response(connection);
            continue;
        }
        auto url = parse_callback_request_url(*target, flow.listener.port);
        if (!url) {
            print_auth_line(str_cat("invalid callback request target format: ", redacted));
            write_login_waiting_response(connection);
            continue;
        }
        // Done before the callback is judged, so the window also comes forward for a failure or a
        // callback that leaves the flow waiting.
        activate_main_window(*flow.app);
        if (auto outcome = evaluate_callback(flow, connection, *url))
            return std::move(*outcome);
    }
}

// The body of the flow task. It takes the context by value, so the listener and then `closed` go
// when it returns, which is what a failed start waits for.
void run_login_flow(LoginFlowContext flow)
{
    auto const wait_text = [&](std::string_view open, std::string_view separator, std::string_view close) {
        return str_cat("waiting login callback on port=", flow.listener.port, open, "backend=", flow.backend, separator,
                       "flavor=", flow.flavor, separator, "env=", flow.env, close);
    };
    print_auth_line(wait_text(" (", ", ", ")"));
    log_at(logging::LogLevel::Info, "auth.login.callback_wait", wait_text(" ", " ", ""));
    // Holds an empty Completed, the variant's first alternative, until accept_loop replaces it;
    // nothing may read it before that.
    LoginCallbackOutcome outcome;
    {
        runtime::BlockingScope waiting;
        outcome = accept_loop(flow);
    }
    // NB: The port is released and the slot emptied before the interface hears of the outcome, so a sign-in it
    // starts at once gets the same port and is not refused as already running.
    flow.listener.socket.reset();
    // An abort is silent. abort_active_login_flow has already taken this flow out of the slot, and
    // a newer one may be in it by now.
    if (std::holds_alternative<Aborted>(outcome))
        return;
    clear_active_login_flow(flow.abort);
    if (auto* completed = std::get_if<Completed>(&outcome)) {
        auto const& payload = completed->payload;
        auto trace = payload.trace_id.value_or("");
        auto google = flag(payload.google_access_token.has_value());
        print_auth_line(str_cat("login callback success, trace_id=", trace, ", has_google_token=", google));
        log_at(logging::LogLevel::Info, "auth.login.callback_success",
               str_cat("login callback success trace_id=", trace, " has_google_token=", google));
        flow.app->emit_event("auth:login-callback", to_json(payload));
        return;
    }
    if (auto* reported = std::get_if<ReportedFailure>(&outcome)) {
        print_auth_line("login callback failed");
        log_at(logging::LogLevel::Warn, "auth.login.callback_failed", "login callback failed");
        flow.app->emit_event("auth:login-error", to_json(reported->payload));
        return;
    }
    // The other three alternatives have returned above, so this get cannot throw.
    auto const& message = std::get<UnreportedFailure>(outcome).message;
    print_auth_line(str_cat("login callback failed: ", message));
    log_at(logging::LogLevel::Error, "auth.login.callback_failed", str_cat("login callback failed: ", message));
    emit_auth_login_error(*flow.app, flow.trace_id, message);
}

// 32 hex digits from the system's random source: a state value nobody can guess, unlike the clock.
std::string fresh_trace_id()
{
    std::array<std::uint8_t, 16> bytes{};
    // Empty stands for failure; start_login_flow_body then refuses to start instead of going on
    // without a state value.
    if (!system_random::fill_random_bytes(bytes))
        return {};
    return hex::to_lower_hex(bytes);
}

// Checks and builds all it can before taking the slot, so an early return has only the local
// listener to give up. Once the slot is taken, the flow task clears it, or the failed-browser
// branch does.
CommandResult start_login_flow_body(CommandContext& context)
{
    // An early look, made before binding because a running flow holds its own port. It claims
    // nothing; the slot is taken further down. No result at all means the lock failed.
    auto busy = active_login_flow().with_locked([](auto& slot) { return slot != nullptr; });
    if (!busy)
        return command_failure("failed to inspect active login flow");
    if (*busy) {
        log_at(logging::LogLevel::Warn, "auth.login.already_active", "login flow already active; keeping current listener");
        return command_failure("login flow already active");
    }
    auto listener = bind_login_callback_listener();
    if (!listener)
        return command_failure(std::move(listener.error()));

    auto const text = [&](std::string_view key) { return context.get_optional<std::string>(key); };
    auto const locale_arg = text("locale");
    // Takes exactly two letters in either case: "ZH" gives zh, while "zh-CN", " zh" or no value
    // gives en.
    std::string locale = locale_arg && locale_arg->size() == 2 && ascii::to_lower(*locale_arg) == "zh" ? "zh" : "en";
    auto backend_arg = text("authBackend");
    std::string backend =
        backend_arg && ascii::to_lower(string_utils::trim_white_space(*backend_arg)) == "corvenath" ? "corvenath" : "cloud";
    auto flavor_arg = text("authFlavor");
    std::string flavor = normalize_auth_flavor(flavor_arg ? std::optional<std::string_view>(*flavor_arg) : std::nullopt);
    // Passes through the same helper as the callback's values, so both sides are compared in the
    // same form.
    std::string trace_id = trimmed_non_blank(text("traceId")).value_or("");
    if (trace_id.empty())
        trace_id = fresh_trace_id();
    if (trace_id.empty())
        return command_failure("failed to build callback url: no random trace id available");

    auto redirect = net::Url::parse(str_cat("http://127.0.0.1:", listener->port, "/auth/login"));
    if (!redirect)
        return command_failure(str_cat("failed to build callback url: ", redirect.error()));
    // With trace id ab12 the address ends in /auth/login?trace_id=ab12. The cloud page gets it as
    // one encoded `toClient` value, where that ending reads %3Ftrace_id%3Dab12, so the inner query
    // does not mix with the outer one.
    auto const redirect_text = url_with_query(std::move(*redirect), str_cat("trace_id=", net::form_encode(trace_id)));

    auto cloud_arg = text("cloudWebUrl");
    auto cloud_base = net::Url::parse(normalize_cloud_web_url(cloud_arg ? std::optional<std::string_view>(*cloud_arg) : std::nullopt));
    if (!cloud_base)
        return command_failure(str_cat("invalid cloud web url: ", cloud_base.error()));

    auto const device_id = trimmed_non_blank(text("deviceId"));
    std::string login_page;
    std::string login_path;
    if (backend == "corvenath") {
        if (!device_id)
            return command_failure("Corvenath desktop authorization requires device_id");
        login_path = trimmed_non_blank(text("loginPath")).value_or("/authorize");
        auto built = build_corvenath_login_center_url(cloud_base->to_string(), login_path, redirect_text, flavor,
                                                      *device_id, trace_id);
        if (!built)
            return command_failure(std::move(built.error()));
        login_page = std::move(*built);
    } else {
        auto page = *cloud_base;
        page.set_path("/auth/login");
        login_page = url_with_query(std::move(page), str_cat("toClient=", net::form_encode(redirect_text)));
    }
    // Only for the log line below: it takes the path as it stands in the finished address, and
    // fills it in for the cloud backend, which left it empty.
    if (auto parsed = net::Url::parse(login_page))
        login_path = parsed->path();

    auto env_arg = text("envKey");
    std::string env = normalize_env_key(env_arg ? std::optional<std::string_view>(*env_arg) : std::nullopt);
    // Names the redacted base and the path, not the whole page address, which carries the trace id
    // and perhaps the device id.
    auto start_text = str_cat("start_login_flow backend=", backend, " flavor=", flavor, " env=", env, " locale=", locale,
                              " cloud_base=", redacted_url_for_log(*cloud_base), " login_path=", login_path,
                              " callback_port=", listener->port, " has_device_id=", flag(device_id.has_value()));
    print_auth_line(start_text);
    log_at(logging::LogLevel::Info, "auth.login.start", start_text);

    // NB: The runtime's shutdown aborts the flow too, so the program's end never waits for a browser.
    auto abort = AbortSignal::create(context.app().runtime().shutdown_fd());
    // The slot is taken before the task starts, so a flow that ends at once never leaves a stale handle behind.
    auto registered = active_login_flow().with_locked([&](auto& slot) {
        // Checked again under the lock that also fills the slot: two starts may both have passed
        // the first look, and only one of them may win here.
        if (slot)
            return false;
        slot = abort;
        return true;
    });
    if (!registered)
        return command_failure("failed to register active login flow");
    if (!*registered)
        return command_failure("login flow already active");

    // No value is ever sent. The sender travels in the context and the receiver stays here, so its
    // wait ends when the context is destroyed.
    auto closed = runtime::make_reply_slot<bool>();
    LoginFlowContext flow{
        .closed = std::move(closed.sender),
        .listener = std::move(*listener),
        .abort = abort,
        .app = &context.app(),
        .backend = backend,
        .flavor = flavor,
        .env = env,
        .trace_id = trace_id,
        .locale = locale,
        .member_center = member_center_url_for_login(*cloud_base, backend),
        .show_member_center = flavor != "enterprise",
    };
    // Spawned before the browser opens, so a quick callback is served while open_path still
    // blocks. The context moves on into run_login_flow's parameter and so ends with that call, not
    // whenever the runtime drops the lambda.
    context.app().runtime().spawn([flow = std::move(flow)]() mutable { run_login_flow(std::move(flow)); });

    std::expected<void, std::string> opened;
    {
        runtime::BlockingScope waiting;
        opened = platform_shell::open_path(login_page);
    }
    if (!opened) {
        // No browser: nobody will come back to the listener, so the flow ends here and a new Sign in starts
        // afresh. The answer waits for the port to close, so a start right after it never finds it held.
        log_at(logging::LogLevel::Warn, "auth.login.open_browser_failed", opened.error());
        // Names this flow, so that if it has already ended, a newer one in the slot is left alone.
        abort_active_login_flow("open_browser_failed", abort);
        abort->abort(); // also when a broken slot lock kept the abort above from reaching it
        (void)closed.receiver.wait(); // only ever closed, when the flow's context goes
        return command_failure(std::move(opened.error()));
    }
    return OrderedJson(nullptr);
}

// Aborts whichever flow is in the slot and answers success even when there is none, so a late
// cancel is harmless. It does not wait for the port to close.
CommandResult cancel_login_flow_body(CommandContext&)
{
    abort_active_login_flow("user_cancelled");
    return OrderedJson(nullptr);
}

// Serves activation requests after a sign-out until its time is up. A failure is only logged, as
// the command has answered long before and no event exists for it.
void run_logout_listener(shell::AppHandle& app, BoundListener listener)
{
    // A steady clock, so a change of the system time neither shortens nor stretches the limit.
    auto const deadline = std::chrono::steady_clock::now() + ACTIVATE_LISTENER_LIMIT;
    // Only the program's end stops it early; it then closes its port like a listener whose time ran out.
    auto const shutdown = AbortSignal::create(app.runtime().shutdown_fd());
    std::expected<void, std::string> served;
    {
        runtime::BlockingScope waiting;
        served = serve_activate_app_listener(app, listener, deadline, REQUEST_READ_LIMIT, shutdown.get());
    }
    if (served)
        return;
    print_auth_line(str_cat("logout activate listener failed: ", served.error()));
    log_at(logging::LogLevel::Warn, "auth.logout.activate_listener_failed",
           str_cat("logout activate listener failed: ", served.error()));
}

// Opens the sign-out page with an `activate_url` added, through which the browser can bring the
// window back. It has no outcome to report beyond whether the page could be opened.
CommandResult start_logout_flow_body(CommandContext& context)
{
    auto listener = bind_login_callback_listener();
    if (!listener)
        return command_failure(std::move(listener.error()));
    auto address = net::Url::parse(context.get<std::string>("logoutUrl"));
    if (!address)
        return command_failure(str_cat("invalid logout url: ", address.error()));
    auto const activate = str_cat("http://127.0.0.1:", listener->port, "/auth/activate-app");
    // url_with_query replaces the query, so the one already there is put back by hand: `a=1`
    // becomes `a=1&activate_url=...`, and an empty one gets no leading "&".
    auto const existing = address->query();
    auto const pair = str_cat("activate_url=", net::form_encode(activate));
    auto const opened_address = url_with_query(*address, existing && !existing->empty() ? str_cat(*existing, "&", pair) : pair);
    auto& app = context.app();
    // Capturing `app` by reference is fine because the handle lives until the process exits; the
    // listener is moved in, so the task owns the port.
    app.runtime().spawn([&app, listener = std::move(*listener)]() mutable { run_logout_listener(app, std::move(listener)); });
    if (auto logged = net::Url::parse(opened_address))
        log_corvenath_endpoint("auth.logout.start", "start_logout_flow", *logged);
    std::expected<void, std::string> opened;
    {
        runtime::BlockingScope waiting;
        opened = platform_shell::open_path(opened_address);
    }
    if (!opened)
        return command_failure(std::move(opened.error()));
    return OrderedJson(nullptr);
}

} // namespace

CommandBindings login_flow_command_bindings()
{
    // Static storage, so the table outlives this call whatever CommandBindings keeps of it.
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "start_login_flow", .body = start_login_flow_body},
        CommandBinding{.name = "cancel_login_flow", .body = cancel_login_flow_body},
        CommandBinding{.name = "start_logout_flow", .body = start_logout_flow_body},
    };
    return BINDINGS;
}

} // namespace auth_corvenath
