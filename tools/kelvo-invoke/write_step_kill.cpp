/*
 * Numbers the file steps that fall below one folder and can end the process at a chosen one. The
 * environment is read once, before the hook is set; after that the hook works from a single
 * StepCounter shared by all threads. Its mutex covers numbering, recording and the kill together,
 * so the lines of the record stand in the order of their numbers.
 */
#include "write_step_kill.h"

#include "file_system/file_system.h"

#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace kelvo_invoke {

namespace {

namespace fs = std::filesystem;

// These names are the second column of the record. The switch has no default, so a compiler can
// warn when an enumerator is added; a value not listed is recorded as "?".
char const* step_name(file_system::WriteStep step)
{
    switch (step) {
    case file_system::WriteStep::MakeDirectory:
        return "MakeDirectory";
    case file_system::WriteStep::Create:
        return "Create";
    case file_system::WriteStep::Write:
        return "Write";
    case file_system::WriteStep::Sync:
        return "Sync";
    case file_system::WriteStep::Rename:
        return "Rename";
    case file_system::WriteStep::Link:
        return "Link";
    case file_system::WriteStep::Unlink:
        return "Unlink";
    case file_system::WriteStep::RemoveDirectory:
        return "RemoveDirectory";
    case file_system::WriteStep::OpenFolder:
        return "OpenFolder";
    }
    return "?";
}

// Compares text only, and the character after the folder must be a slash. With the folder /a/b,
// the path /a/b/c counts, while /a/bc and /a/b itself do not.
bool is_under(fs::path const& path, std::string const& folder)
{
    auto const& text = path.native();
    return text.size() > folder.size() && text.starts_with(folder) && text[folder.size()] == '/';
}

std::optional<std::uint64_t> step_from_environment()
{
    char const* text = std::getenv("KELVO_INVOKE_KILL_AT_WRITE_STEP");
    if (!text || !*text)
        return std::nullopt;
    std::string_view const value(text);
    std::uint64_t step = 0;
    auto const [end, error] = std::from_chars(value.data(), value.data() + value.size(), step);
    // The number must fill the whole text: "12x" stops at the x and is refused, as are a value too
    // large for 64 bits and 0, since steps count from 1.
    if (error != std::errc() || end != value.data() + value.size() || step == 0) {
        std::cerr << "kelvo-invoke: KELVO_INVOKE_KILL_AT_WRITE_STEP must be a step number from 1; ignored\n";
        return std::nullopt;
    }
    return step;
}

struct StepCounter {
    std::string folder;
    std::optional<std::uint64_t> kill_at;
    // Negative means that no record is kept, which is also what a failed open leaves here.
    int record = -1;
    std::mutex mutex;
    std::uint64_t counted = 0;
};

} // namespace

void count_write_steps_from_environment()
{
    char const* under = std::getenv("KELVO_INVOKE_WRITE_STEPS_UNDER");
    // Unset, empty or relative: no hook is set and nothing is counted.
    if (!under || *under != '/')
        return;
    // NB: Kept for the whole process: the hook may run on any thread until the last one ends.
    static StepCounter counter;
    // is_under expects no slash at the end, so /tmp/x/../y/ first becomes /tmp/y/ and then /tmp/y.
    counter.folder = fs::path(under).lexically_normal().native();
    while (counter.folder.size() > 1 && counter.folder.ends_with('/'))
        counter.folder.pop_back();
    counter.kill_at = step_from_environment();
    if (char const* record = std::getenv("KELVO_INVOKE_WRITE_STEP_RECORD"); record && *record)
        counter.record = ::open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    file_system::set_write_step_hook([](file_system::WriteStep step, fs::path const& path) {
        // A write or flush of an open file names no path: it belongs to the file its thread named last.
        thread_local fs::path last_named;
        if (!path.empty())
            last_named = path;
        if (!is_under(last_named, counter.folder))
            return true;
        std::lock_guard lock(counter.mutex);
        auto const number = ++counter.counted;
        if (counter.record >= 0) {
            auto const line = std::to_string(number) + " " + step_name(step) + " " + last_named.string() + "\n";
            (void)!::write(counter.record, line.data(), line.size());
        }
        // The line is written before the kill, so the last line of the record names the step that
        // was about to happen, not one that did.
        if (counter.kill_at && number == *counter.kill_at)
            (void)::kill(::getpid(), SIGKILL);
        return true;
    });
}

} // namespace kelvo_invoke
