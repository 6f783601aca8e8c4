/*
 * Turns the release metadata into a started installer and a request to exit. The metadata is
 * fetched and its first artifact chosen, the file is taken from the cache or downloaded, its
 * digests are compared again, and then the update lock is seeded and the helper launched, with one
 * more try under elevation when a plain launch fails. The synchronous and asynchronous commands
 * share install_update_and_restart_impl and differ in how they treat the shared progress record,
 * whose phase is also the gate for asynchronous starts. Restarting without an update is a
 * separate, shorter path.
 */
#include "updates/install_update.h"

#include "core/context/app_identity.h"
#include "logging/log_writer.h"
#include "platform/spawn.h"
#include "shell/app_handle.h"
#include "support/ascii.h"
#include "support/process_threads.h"
#include "file_system/file_sha256.h"
#include "support/sha256.h"
#include "support/str_cat.h"
#include "support/unicode_trim.h"
#include "updates/download_artifact.h"
#include "updates/download_progress.h"
#include "updates/fetch_remote_text.h"
#include "updates/install_exe_and_restart.h"
#include "updates/metadata_locking.h"
#include "updates/release_metadata.h"
#include "updates/update_http.h"
#include "updates/update_resolver.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace updates {

namespace fs = std::filesystem;

namespace {

// The metadata's newest installer with the digests that check it.
struct ChosenInstaller {
    std::string path;
    // Empty when the metadata gives no usable MD5; find_installer then refuses to resolve or
    // download the artifact.
    std::string md5;
    std::optional<std::uint64_t> size;
    // Without a value, check_installer_digests lets the MD5 decide alone.
    std::optional<std::string> sha256;
};

std::optional<ChosenInstaller> newest_installer_of(LocalReleaseMetadata const& metadata)
{
    auto path = first_artifact_path(metadata);
    if (!path)
        return std::nullopt;
    // Relies on first_artifact_path giving a path only when the list has an entry, since front()
    // on an empty vector is undefined behaviour.
    auto const& artifact = metadata.artifacts.front();
    ChosenInstaller chosen{.path = std::move(*path), .md5 = {}, .size = artifact.size, .sha256 = std::nullopt};
    if (artifact.md5)
        chosen.md5 = string_utils::non_empty_string(*artifact.md5).value_or("");
    if (artifact.sha256)
        chosen.sha256 = string_utils::non_empty_string(*artifact.sha256);
    return chosen;
}

// The artifact path's extension, lower-cased, without a URL's query or fragment.
std::string artifact_extension(std::string_view path)
{
    // A character that is not found gives npos, the largest value, so min picks whichever mark
    // comes first, or the whole text when there is none. For "dl/App.EXE?v=2#top" the marks are at
    // 10 and 14, which leaves "dl/App.EXE" and in the end "exe".
    auto const end = std::min(path.find('?'), path.find('#'));
    auto const extension = fs::path(std::string(path.substr(0, end))).extension().string();
    // The empty case needs its own branch because substr(1) on an empty string throws; otherwise
    // it drops the leading dot.
    return extension.empty() ? std::string() : ascii::to_lower(extension.substr(1));
}

// NB: The type is told by the metadata's own path: the download cache names every file ".exe", and an
// installer of a type we cannot run should not be downloaded at all.
std::expected<std::string, std::string> installer_format_check(std::string_view path)
{
    // Comes before the extension test, so that a "file:" path ending in ".exe" is refused too.
    if (path.starts_with("file:"))
        return std::unexpected(str_cat("update metadata names a local file url; refusing to install it: ", path));
    auto extension = artifact_extension(path);
    if (extension == "exe")
        return extension;
    if (extension == "dmg") {
        set_update_download_progress("installing", 0, std::nullopt, 0);
        return std::unexpected(std::string("real local upgrade is only implemented for macOS in current build"));
    }
    auto message = str_cat("unsupported artifact format: ", path, " (supported: .dmg/.exe)");
    logging::log_update_error(message);
    return std::unexpected(std::move(message));
}

// Turns the empty string that stands for "no digest" into an absent value. The view points into
// the argument, which must outlive it; resolve_chosen passes a member of chosen, which lasts for
// the whole call.
std::optional<std::string_view> optional_view(std::string const& text)
{
    if (text.empty())
        return std::nullopt;
    return std::string_view(text);
}

std::expected<std::string, std::string> resolve_chosen(std::string_view metadata_url, ChosenInstaller const& chosen,
                                                       DownloadTiming const& timing)
{
    return resolve_or_download_artifact(metadata_url, chosen.path, optional_view(chosen.md5), chosen.size, false, timing);
}

// Step 4: the interface's path only picks the metadata's newest installer; nothing unchecked is downloaded.
std::expected<std::pair<std::string, ChosenInstaller>, std::string> find_installer(
    std::string const& metadata_url, std::optional<LocalReleaseMetadata> const& metadata,
    std::optional<std::string_view> artifact_path, DownloadTiming const& timing)
{
    // An empty path from the interface counts as no path at all and leads straight to the fresh
    // fetch below.
    auto const given = artifact_path ? string_utils::non_empty_string(*artifact_path) : std::nullopt;
    if (given && metadata) {
        auto chosen = newest_installer_of(*metadata);
        // The given path is used when it equals the path just read from the metadata and an MD5
        // comes with it. Anything else, such as a page still showing the previous release's path,
        // drops through without an error to the metadata fetched below.
        if (chosen && chosen->path == *given && !chosen->md5.empty()) {
            // A format that cannot be installed ends the search here; a failed download, in
            // contrast, is logged and followed by the second attempt.
            if (auto format = installer_format_check(chosen->path); !format)
                return std::unexpected(std::move(format.error()));
            auto local = resolve_chosen(metadata_url, *chosen, timing);
            if (local)
                return std::pair{std::move(*local), std::move(*chosen)};
            logging::log_update_error(str_cat("install_update_and_restart provided artifact failed, fallback to latest metadata: candidate=",
                                              *given, " err=", local.error()));
        }
    }
    // Fetched anew even if the caller already has metadata, because the release may have changed
    // since, and because this is where a fetch or parse error is reported to the user.
    auto text = fetch_remote_text(metadata_url);
    if (!text)
        return std::unexpected(std::move(text.error()));
    auto fresh = read_release_metadata(*text);
    if (!fresh)
        return std::unexpected(str_cat("parse update metadata failed: ", fresh.error()));
    auto chosen = newest_installer_of(*fresh);
    if (!chosen)
        return std::unexpected(std::string("update metadata has no artifact path"));
    // The first attempt passes over a missing MD5 quietly; here there is nothing left to fall back
    // on, so it becomes the error.
    if (chosen->md5.empty())
        return std::unexpected(str_cat("update metadata has no md5 for the installer; refusing to install an unchecked file: ",
                                       chosen->path));
    if (auto format = installer_format_check(chosen->path); !format)
        return std::unexpected(std::move(format.error()));
    auto local = resolve_chosen(metadata_url, *chosen, timing);
    if (!local)
        return std::unexpected(std::move(local.error()));
    return std::pair{std::move(*local), std::move(*chosen)};
}

// NB: The file in the cache was checked when it was downloaded or found; it is checked once more right before
// it is run, against the metadata's MD5 and, when the metadata names one, its SHA-256.
std::expected<void, std::string> check_installer_digests(fs::path const& installer, ChosenInstaller const& chosen)
{
    auto md5 = file_md5_hex(installer);
    if (!md5)
        return std::unexpected(std::move(md5.error()));
    // file_md5_hex gives lower-case digits while the metadata may use capitals, so "9F" and "9f"
    // have to compare equal. The SHA-256 below is treated the same way.
    auto const expected_md5 = ascii::to_lower(chosen.md5);
    if (*md5 != expected_md5)
        return std::unexpected(str_cat("installer md5 mismatch: expected=", expected_md5, " actual=", *md5));
    if (!chosen.sha256)
        return {};
    auto sha = sha256::sha256_file_hex(installer);
    if (!sha)
        return std::unexpected(str_cat("read installer for sha256 failed: ", sha.error().message()));
    auto const expected_sha = ascii::to_lower(*chosen.sha256);
    if (*sha != expected_sha)
        return std::unexpected(str_cat("installer sha256 mismatch: expected=", expected_sha, " actual=", *sha));
    return {};
}

std::expected<void, std::string> make_installer_runnable(fs::path const& installer)
{
    std::error_code error;
    // Replace sets the mode to exactly 0700: the owner gains the execute bit, which a file created
    // with 0600 lacks, and group and others keep nothing.
    fs::permissions(installer, fs::perms::owner_all, fs::perm_options::replace, error);
    if (error)
        return std::unexpected(str_cat("make installer executable failed: ", error.message()));
    return {};
}

// Shared by the plain and the elevated launch. The exit is requested, not forced, so the callers
// still return their success afterwards.
void finish_with_exit(shell::AppHandle& app)
{
    logging::log_update_info("install_exe_and_restart launched installer+relaunch helper, exiting app");
    app.request_exit(0);
}

// Steps 1 to 13 of the hand-off for an installer that is in the cache.
std::expected<void, std::string> install_exe_and_restart_steps(shell::AppHandle& app, std::string const& installer,
                                                               ChosenInstaller const& chosen,
                                                               std::optional<std::string> const& expected_version)
{
    set_update_download_progress("installing", 0, std::nullopt, 0);
    std::error_code missing;
    // symlink_status looks at the name itself, so a dangling link counts as present here and is
    // refused later, when the digest check opens the file without following links. A status that
    // cannot be read counts as missing.
    if (!fs::exists(fs::symlink_status(installer, missing))) {
        auto message = str_cat("installer does not exist: ", installer);
        logging::log_update_error(message);
        return std::unexpected(std::move(message));
    }
    logging::log_update_info(str_cat("install_exe_and_restart start: ", installer));
    auto exe = current_executable_path();
    if (!exe)
        return std::unexpected(str_cat("resolve current executable failed: ", exe.error()));
    // The lock and the failure notice are both derived from the executable's path, so the helper
    // has to be given these same two paths.
    auto const lock_path = update_lock_path_for_app_exe(*exe);
    auto const notice_path = update_failure_status_path_for_app_exe(*exe);
    // Must come before the activity test below, or a lock left behind by an update that has ended
    // could block this one.
    cleanup_stale_update_lock(lock_path);
    std::error_code ignored;
    // Clears the notice of an earlier failed update, so that one found later belongs to this
    // attempt. There usually is none, hence the ignored error.
    fs::remove(notice_path, ignored);
    if (update_lock_is_active(lock_path)) {
        auto message = str_cat("update already in progress; lock active at ", lock_path.string());
        logging::log_update_error(message);
        return std::unexpected(std::move(message));
    }
    bool elevate = false;
    // If the path cannot be resolved this time, elevate stays false and the plain launch is tried
    // first, with the elevated retry still to come.
    if (auto again = current_executable_path(); again && again->has_parent_path()) {
        bool const writable = can_write_to_dir(again->parent_path());
        logging::log_update_info(str_cat("install target dir writable=", writable ? "true" : "false", " path=",
                                         again->parent_path().string()));
        // A folder this user cannot write to means the installer could not replace the program
        // there, so elevation is asked for from the start.
        elevate = !writable;
    }
    // Done before the mode change and before the lock is seeded, so a mismatch leaves a file that
    // was not made executable and no lock to clean up.
    if (auto checked = check_installer_digests(installer, chosen); !checked) {
        logging::log_update_error(checked.error());
        return checked;
    }
    if (auto runnable = make_installer_runnable(installer); !runnable)
        return runnable;

    auto const pid = static_cast<std::uint32_t>(::getpid());
    install_exe_and_restart::HelperLaunch launch{
        .installer_path = installer,
        .app_path = *exe,
        .app_pid = pid,
        .current_version = std::string(app_context::VERSION),
        .expected_version = expected_version,
        .lock_path = lock_path,
        .failure_status_path = notice_path,
        .elevate = elevate,
    };
    // Written before the helper starts, so that another attempt finds the update in progress from
    // here on. It carries this process's id until the helper takes over.
    if (auto seeded = seed_update_lock_file(lock_path, pid, "helper_launching"); !seeded)
        return std::unexpected(str_cat("seed update lock failed: ", seeded.error()));
    auto first = install_exe_and_restart::launch_installer_and_relaunch(launch);
    // The lock stays in place on success, because the update goes on in the helper after this
    // process has ended.
    if (first) {
        finish_with_exit(app);
        return {};
    }
    // The launch deletes the lock itself for some of its failures; this covers the others, and
    // removing a file that is already gone is no error.
    fs::remove(lock_path, ignored);
    // An elevated launch that failed has no stronger variant to try. So a writable folder allows
    // two launches, plain and then elevated, and an unwritable one allows a single elevated
    // launch.
    if (elevate)
        return first;
    logging::log_update_error(str_cat("silent relaunch helper failed without elevation: ", first.error(), ", retry elevated"));
    // The lock was removed after the first failure and has to exist again before the second helper
    // starts.
    if (auto seeded = seed_update_lock_file(lock_path, pid, "helper_launching_elevated"); !seeded)
        return std::unexpected(str_cat("seed update lock failed: ", seeded.error()));
    launch.elevate = true;
    auto second = install_exe_and_restart::launch_installer_and_relaunch(launch);
    if (!second)
        return second;
    finish_with_exit(app);
    return {};
}

// The phases in which an asynchronous start is refused. Others, such as "idle" or "error", let a
// new one in, so each failure path must move the record out of these three.
bool install_gate_busy(std::string_view phase) { return phase == "queued" || phase == "downloading" || phase == "installing"; }

} // namespace

std::expected<void, std::string> install_update_and_restart_impl(shell::AppHandle& app,
                                                                 std::optional<std::string_view> artifact_path,
                                                                 DownloadTiming const& timing)
{
    auto metadata_url = active_update_metadata_url();
    if (!metadata_url)
        return std::unexpected(std::move(metadata_url.error()));
    std::optional<LocalReleaseMetadata> metadata;
    // Best effort: if the fetch or the parsing fails, metadata stays empty, no expected version is
    // passed to the helper, and find_installer fetches again and reports the error if that fails
    // too.
    if (auto text = fetch_remote_text(*metadata_url)) {
        if (auto read = read_release_metadata(*text))
            metadata = std::move(*read);
    }
    auto const expected_version = metadata ? pick_release_version(*metadata) : std::nullopt;
    logging::log_update_info(str_cat("install_update_and_restart start metadata_url=", url_for_log(*metadata_url),
                                     " artifact_path_from_ui=", artifact_path.value_or(""),
                                     " expected_version=", expected_version.value_or("")));
    auto found = find_installer(*metadata_url, metadata, artifact_path, timing);
    if (!found)
        return std::unexpected(std::move(found.error()));
    // These names refer into found, which must stay alive until the hand-off below has returned.
    auto const& [installer, chosen] = *found;
    logging::log_update_info(str_cat("install_update_and_restart resolved artifact=", installer,
                                     " ext=", artifact_extension(chosen.path)));
    return install_exe_and_restart_steps(app, installer, chosen, expected_version);
}

std::expected<void, std::string> install_update_and_restart(shell::AppHandle& app,
                                                            std::optional<std::string_view> artifact_path,
                                                            DownloadTiming const& timing)
{
    set_update_download_progress("idle", 0, std::nullopt, 0);
    // The starting phase is "idle", and the steps inside move it on to "installing" once the file
    // is there.
    auto done = install_update_and_restart_impl(app, artifact_path, timing);
    // NB: The page follows the progress record; a failure that left "installing" would look like work going on.
    if (!done)
        mark_update_failed();
    return done;
}

bool install_update_and_restart_async(shell::AppHandle& app, std::optional<std::string> artifact_path,
                                      DownloadTiming const& timing)
{
    // Test and change happen under one lock; with two separate steps, two quick clicks could both
    // see "idle" and both start an installation.
    auto const admitted = UPDATE_DOWNLOAD_PROGRESS().with_locked([](UpdateDownloadProgressPayload& record) {
        if (install_gate_busy(record.phase))
            return false;
        // Replaces the whole record, so byte counts of an earlier download do not show up under
        // the new "queued".
        record = UpdateDownloadProgressPayload{.phase = "queued"};
        return true;
    });
    // Three outcomes: false means the gate is busy, true means the record already says "queued",
    // and no value means the record could not be updated under the lock. The last does not stop
    // the installation; the phase is then set by the ordinary call below.
    if (admitted && !*admitted)
        return false;
    if (!admitted)
        set_update_download_progress("queued", 0, std::nullopt, 0);
    // The path is moved into the worker as an owned string, because this function returns while
    // the worker is still using it.
    auto started = process_threads::start("update-install", [&app, artifact_path = std::move(artifact_path), timing] {
        try {
            auto const path = artifact_path ? std::optional<std::string_view>(*artifact_path) : std::nullopt;
            // Calls the implementation and not the synchronous command, whose reset to "idle"
            // would open the gate again while this worker runs.
            auto done = install_update_and_restart_impl(app, path, timing);
            if (done)
                return;
            logging::log_update_error(str_cat("install_update_and_restart async failed: ", done.error()));
            mark_update_failed();
        } catch (std::exception const& error) {
            // Handled like a returned error; otherwise the phase could stay at "installing" and
            // the gate would refuse later attempts.
            logging::log_update_error(str_cat("install_update_and_restart async failed: ", error.what()));
            mark_update_failed();
        }
    });
    // The record already says "queued" although no work will follow, so it has to be marked as
    // failed before false is returned.
    if (!started) {
        logging::log_update_error("install_update_and_restart async failed: no worker thread (the program is ending)");
        mark_update_failed();
        return false;
    }
    return true;
}

std::expected<void, std::string> restart_app(shell::AppHandle& app)
{
    // Resolved before the single-instance claim is given up, so a failure here leaves the running
    // instance as it was.
    auto exe = current_executable_path();
    if (!exe)
        return std::unexpected(str_cat("resolve current executable failed: ", exe.error()));
    // NB: The new instance would otherwise find the claim still held and hand its launch to us as we exit.
    app.release_single_instance();
    auto child = platform_process::spawn_process({
        .program = exe->string(),
        .args = {},
        .env = {},
        .stdin_stream = platform_process::ChildStream::Null,
        .stdout_stream = platform_process::ChildStream::Inherit,
        .stderr_stream = platform_process::ChildStream::Inherit,
        .group = platform_process::ProcessGroup::Own,
        .on_spawner_exit = platform_process::OnSpawnerExit::Live,
    });
    if (!child)
        return std::unexpected(str_cat("spawn restart process failed: ", child.error().message()));
    child->detach();
    // Reached only after the new process has started; if spawning fails, this instance keeps
    // running and returns the error.
    app.request_exit(0);
    return {};
}

} // namespace updates
