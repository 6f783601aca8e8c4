// The probe's one count of the file-system layer's mutating calls (mkdir, create, write, fsync, link, rename,
// unlink, rmdir), taken through its write-step hook from the start of the process. Every op that stops the probe
// at a chosen step counts with it, so the steps a test counted with `write_steps` are the steps it can stop at.
#pragma once

#include <cstdint>

namespace package_probe {

// Installs the counting hook; called once before the first op.
void start_counting_write_steps();

// The steps since the previous call (or since the start).
[[nodiscard]] std::uint64_t take_write_steps();

// From now on, the process ends with _exit(86) just before its `step`-th mutating call (1 is the next one).
void exit_before_write_step(std::uint64_t step);
// Disarms exit_before_write_step.
void keep_running_at_every_write_step();

} // namespace package_probe
