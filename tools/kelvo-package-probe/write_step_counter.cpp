#include "write_step_counter.h"

#include "file_system/file_system.h"

#include <optional>
#include <unistd.h>

namespace package_probe {

namespace {

// The probe answers one op at a time on one thread, and the layer runs the hook on the caller's thread.
std::uint64_t s_steps = 0;
std::uint64_t s_taken = 0;
std::optional<std::uint64_t> s_exit_at;

constexpr int STOPPED_AT_STEP_EXIT_CODE = 86;

} // namespace

void start_counting_write_steps()
{
    file_system::set_write_step_hook([](file_system::WriteStep, std::filesystem::path const&) {
        ++s_steps;
        if (s_exit_at && s_steps == *s_exit_at)
            ::_exit(STOPPED_AT_STEP_EXIT_CODE);
        return true;
    });
}

std::uint64_t take_write_steps()
{
    auto const counted = s_steps - s_taken;
    s_taken = s_steps;
    return counted;
}

void exit_before_write_step(std::uint64_t step) { s_exit_at = s_steps + step; }

void keep_running_at_every_write_step() { s_exit_at.reset(); }

} // namespace package_probe
