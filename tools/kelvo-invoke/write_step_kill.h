// A kill-anywhere seam for crash tests of whole commands: the mutating file calls below one folder are counted
// through the file-system layer's write-step hook, optionally listed in a file, and the process kills itself with
// SIGKILL just before the chosen one, as a power cut or `kill -9` there would leave the disk.
//   KELVO_INVOKE_WRITE_STEPS_UNDER  the folder whose steps count (a write or flush of an open file counts with
//                                   the last named step of its thread)
//   KELVO_INVOKE_WRITE_STEP_RECORD  a file each counted step is appended to, as "N STEP PATH"
//   KELVO_INVOKE_KILL_AT_WRITE_STEP N: SIGKILL just before the N-th counted step (1-based)
#pragma once

namespace kelvo_invoke {

// Sets the hook when the environment asks for it; call before any other thread starts.
void count_write_steps_from_environment();

} // namespace kelvo_invoke
