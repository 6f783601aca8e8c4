/*
 * Fetches a small text with a GET that is retried, and hands over to PowerShell when every attempt
 * has failed in a way worth retrying. The scheme check comes first, then one client is built and
 * shared by the attempts. Each attempt gives back either the body or a message with a retryable
 * flag; a failure without the flag ends the fetch at once. The last direct error travels into the
 * fallback, which reports it where there is no shell to run.
 */
#include "updates/fetch_remote_text.h"

#include "logging/log_writer.h"
#include "net/url.h"
#include "platform/powershell.h"
#include "support/process_threads.h"
#include "support/str_cat.h"
#include "support/system_error.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"
#include "updates/loopback_host.h"

#include <array>
#include <cerrno>
#include <thread>

namespace updates {

// Given to the direct client. The PowerShell script carries its own 20 as literal text, so a
// change here does not reach the fallback.
constexpr std::uint64_t META_TIMEOUT_SECONDS = 20;
constexpr int META_ATTEMPTS = 3;
constexpr std::size_t META_ERROR_EXCERPT_CHARS = 300;

// Text that does not parse is refused, and so is a scheme other than these two: ftp to a loopback
// host gives false, since the host is looked at for http alone.
bool is_https_or_loopback_http(std::string_view url)
{
    auto const parsed = net::Url::parse_any_scheme(string_utils::trim_white_space(url));
    if (!parsed)
        return false;
    if (parsed->scheme() == "https")
        return true;
    return parsed->scheme() == "http" && is_loopback_host(parsed->host());
}

namespace {

// The message is complete, ready for the log and the caller; the flag alone decides between
// another attempt and giving up.
struct MetaAttemptFailure {
    std::string message;
    bool retryable = false;
};

// The first `count` characters (not bytes) of a UTF-8 text.
std::string meta_first_characters(std::string_view text, std::size_t count)
{
    std::size_t at = 0;
    // Moves over a whole sequence per step, so the cut never falls inside a character; the max
    // keeps the loop moving if a length of 0 is measured. For "éa" and a count of 1, `at` stops at
    // 2, after both bytes of the first letter.
    for (std::size_t taken = 0; taken < count && at < text.size(); ++taken)
        at += std::max<std::size_t>(1, utf8::measure_sequence(text, at).length);
    // A sequence measured past the end of the text would leave `at` beyond it, hence the min.
    return std::string(text.substr(0, std::min(at, text.size())));
}

// A 503 is tried again, while a 404 ends the fetch with neither a retry nor the PowerShell
// fallback.
bool meta_retryable_status(std::uint16_t status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

// A failed send and a body that breaks off are both retryable; for an answer outside 200 to 299
// the status decides.
std::expected<std::string, MetaAttemptFailure> fetch_meta_once(UpdateHttpClient const& client, std::string const& url,
                                                               std::string const& shown)
{
    auto response = client.client.send(client.get(url));
    if (!response)
        return std::unexpected(MetaAttemptFailure{str_cat("fetch metadata failed from ", shown, ": ", response.error().text()), true});
    auto const status = response->status();
    if (status >= 200 && status <= 299) {
        auto body = response->read_body();
        if (!body) {
            return std::unexpected(
                MetaAttemptFailure{str_cat("read metadata response failed from ", shown, ": ", body.error().text()), true});
        }
        // Invalid bytes do not fail a direct fetch, they are converted lossily; the PowerShell
        // path refuses them instead.
        return utf8::lossy(*body);
    }
    // The body of an error answer is read just for the excerpt. If that read fails too, the
    // excerpt stays empty and the message ends after the status.
    auto const body = response->read_body();
    auto const excerpt = meta_first_characters(string_utils::trim_white_space(body ? utf8::lossy(*body) : std::string()),
                                          META_ERROR_EXCERPT_CHARS);
    auto message = str_cat("fetch metadata failed from ", shown, " (status: ", status_with_reason(status), ")");
    if (!excerpt.empty())
        message += ": " + excerpt;
    return std::unexpected(MetaAttemptFailure{std::move(message), meta_retryable_status(status)});
}

// Lower-case digits without leading zeros, built from the low end by inserting at the front: 0x1F
// gives "f", then "1f". The do-while lets 0 come out as "0" rather than as empty text.
std::string update_hex32(std::uint32_t value)
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), HEX[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return out;
}

std::string powershell_exit_status_text(platform_powershell::PowerShellOutput const& output)
{
    if (output.exit_code) {
        auto const code = static_cast<std::uint32_t>(*output.exit_code);
        // Codes with the top bit set are shown as 32-bit hex: -1 becomes 0xffffffff, while 5 stays
        // "exit code: 5".
        if (code & 0x8000'0000u)
            return str_cat("exit code: 0x", update_hex32(code));
        return str_cat("exit code: ", *output.exit_code);
    }
    return str_cat("signal: ", output.exit_signal.value_or(0));
}

std::string powershell_failure_text(platform_powershell::PowerShellFailure const& failure)
{
    using Kind = platform_powershell::PowerShellFailureKind;
    switch (failure.kind) {
    case Kind::SpawnFailed:
        if (failure.error_number == ENOENT)
            return "PowerShell (pwsh or powershell) was not found in PATH";
        return system_error_text(failure.error_number);
    case Kind::WaitFailed:
    case Kind::CollectFailed:
        return system_error_text(failure.error_number);
    case Kind::TimedOut:
        return "the process did not end within its time limit";
    }
    // Each case above returns. A new failure kind needs its own case, because reaching this point
    // is undefined behaviour.
    std::unreachable();
}

std::expected<std::string, std::string> fetch_with_powershell(std::string const& url, std::string const& shown,
                                                              std::string_view direct_error, UpdateTiming const& timing)
{
    // The failure returns below go through this, so each one leaves its message in the log as well
    // as with the caller.
    auto fail = [](std::string message) {
        logging::log_update_error(message);
        return std::unexpected(std::move(message));
    };
    auto const run = platform_powershell::run_command(powershell_fetch_script(url), {.time_limit = timing.powershell_limit});
    // NB: Where there is no PowerShell (no Linux desktop has one by default) the fallback was never tried, and
    // the direct fetch's own error says what went wrong (a certificate, the network), not the missing shell.
    if (!run && run.error().kind == platform_powershell::PowerShellFailureKind::SpawnFailed &&
        run.error().error_number == ENOENT)
        return fail(std::string(direct_error));
    if (!run)
        return fail(str_cat("powershell fetch metadata failed: ", powershell_failure_text(run.error())));
    // A process ended by a signal has no exit code, and an empty optional differs from 0, so it
    // counts as a failure here too. What it wrote to standard error is preferred over the bare
    // status.
    if (run->exit_code != 0) {
        auto const error_text = utf8::lossy(run->err);
        auto const error = string_utils::trim_white_space(error_text);
        if (!error.empty())
            return fail(str_cat("powershell fetch metadata failed from ", shown, ": ", error));
        return fail(str_cat("powershell fetch metadata failed from ", shown, " (status: ", powershell_exit_status_text(*run), ")"));
    }
    if (!utf8::is_valid(run->out))
        return fail(str_cat("powershell metadata is not valid utf8: ", "invalid utf-8 sequence in standard output"));
    logging::log_update_info(str_cat("fetch_remote_text powershell fallback success: ", shown));
    return run->out;
}

} // namespace

std::string powershell_fetch_script(std::string_view url)
{
    // Every character PowerShell reads as a single quotation mark is doubled inside the quoted string.
    static constexpr std::array<std::string_view, 5> QUOTES{"'", "\u2018", "\u2019", "\u201A", "\u201B"};
    std::string quoted;
    // A curly quote takes three bytes in UTF-8 and is consumed whole; anything else is copied byte
    // by byte, which leaves other multi-byte characters intact. A URL holding a'b comes out as
    // a''b.
    for (std::size_t at = 0; at < url.size();) {
        bool matched = false;
        for (auto const quote : QUOTES) {
            if (url.substr(at).starts_with(quote)) {
                quoted += std::string(quote) + std::string(quote);
                at += quote.size();
                matched = true;
                break;
            }
        }
        if (!matched)
            quoted.push_back(url[at++]);
    }
    // 'Stop' turns a cmdlet error into a terminating one, and the output encoding is set to match
    // the UTF-8 check that the caller makes on the output.
    return str_cat("$ErrorActionPreference='Stop'; [Console]::OutputEncoding=[System.Text.Encoding]::UTF8; "
                   "(Invoke-WebRequest -UseBasicParsing -Uri '",
                   quoted, "' -TimeoutSec 20).Content");
}

std::expected<std::string, std::string> fetch_remote_text(std::string_view url_text, UpdateTiming const& timing)
{
    std::string const url(url_text);
    auto const shown = url_for_log(url);
    logging::log_update_info(str_cat("fetch_remote_text start: ", shown));
    // NB: The URL comes from the resolver's answer or a setting; a plain-http one to another host could be
    // rewritten on the way, so it is refused before anything is sent.
    if (!is_https_or_loopback_http(url)) {
        auto message = str_cat("fetch metadata failed from ", shown, ": metadata URL must use HTTPS unless it is loopback HTTP");
        logging::log_update_error(message);
        return std::unexpected(std::move(message));
    }
    // Failing to build the client returns straight away: no attempt is made and PowerShell is not
    // tried.
    auto client = build_update_http_client(META_TIMEOUT_SECONDS, true);
    if (!client)
        return std::unexpected(std::move(client.error()));

    std::string last_message;
    for (int attempt = 1; attempt <= META_ATTEMPTS; ++attempt) {
        auto text = fetch_meta_once(*client, url, shown);
        if (text) {
            logging::log_update_info(str_cat("fetch_remote_text success: ", shown));
            return std::move(*text);
        }
        if (!text.error().retryable) {
            logging::log_update_error(text.error().message);
            return std::unexpected(std::move(text.error().message));
        }
        // Kept beyond the loop, as the exhausted message and as the direct error for the fallback.
        last_message = std::move(text.error().message);
        if (attempt < META_ATTEMPTS) {
            // The pause grows with the attempt number: one unit after the first failure, two after
            // the second. The third goes on to the fallback without a pause.
            auto const wait = timing.retry_unit * attempt;
            logging::log_update_error(str_cat("update http retry stage=meta attempt=", attempt, "/", META_ATTEMPTS,
                                              " retry_in_ms=", wait.count(), " error=", last_message));
            (void)process_threads::wait_for_stop(wait); // the program's end cuts the pause short
        }
    }
    logging::log_update_error(str_cat("update http retry exhausted stage=meta attempt=", META_ATTEMPTS, "/", META_ATTEMPTS,
                                      " error=", last_message));
    logging::log_update_error(str_cat("libcurl fetch metadata failed, fallback to powershell: url=", shown, " err=", last_message));
    return fetch_with_powershell(url, shown, last_message, timing);
}

} // namespace updates
