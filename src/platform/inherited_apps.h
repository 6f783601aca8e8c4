// The apps opened for the user. The program is a child subreaper (for the Gateway keeper's sake), so an app that
// outlives its opener (xdg-open) comes to the program, and nobody else waits for it. Each opener starts with a mark
// in its environment, which the apps it starts inherit; the reaper watches the marked processes while they live and
// reaps, exactly by process descriptor, each one that ends as the program's child, except the openers themselves,
// which their starter waits for. A marked process is never killed; none that GLib, WebKit or a wait of ours waits
// for is reaped. Thread-safe; the reaper is one of the process's own threads and ends with the program's stop.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform_process {

// The environment entry that marks the apps opened for the user.
inline constexpr char const* OPENED_APP_MARK = "KELVO_OPENED_APP=1";

// Held while an opener is started and its pid registered, so the reaper never takes an opener for an inherited app.
class OpenerStart {
public:
    OpenerStart();
    ~OpenerStart();
    OpenerStart(OpenerStart const&) = delete;
    OpenerStart& operator=(OpenerStart const&) = delete;

    // This environment with the mark added, for the opener.
    [[nodiscard]] static std::vector<std::string> marked_environment();
    // The opener's pid, which the reaper leaves to whoever started it.
    void started(pid_t opener);
};

// The opener has been reaped by its starter: its pid may come back for someone else.
void forget_opener(pid_t opener);

// An app GIO reports it launched, by its pid: watched from now on, since it may not hold its environment yet (GLib
// starts it through a child that exits at once, so it comes to the program).
void watch_launched_app(pid_t app);

// Looks for what openers left to the program (call when one has ended), at once on the calling thread, and starts
// the reaper on first use.
void look_for_inherited_apps();

} // namespace platform_process
