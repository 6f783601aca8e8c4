// Launcher prefixes that run a program in a D-Bus session of its own, with an unlocked gnome-keyring or with a
// script of ours holding the Secret Service name. The program's standard output is its answer stream, so
// nothing else started in the session writes there: the bus daemon, and every service it activates, inherit
// standard error instead. (A keyring daemon activated by the bus prints its environment lines on standard output,
// which would otherwise land between two answers whenever the activation wins the race with the test's own.)
#pragma once

#include <string>
#include <vector>

namespace test_support {

// `session_setup` runs in the session's shell before the program; "$@" is the program's command line.
inline std::vector<std::string> private_bus_launcher(std::string const& session_setup)
{
    return {"/bin/sh", "-c", "exec 3>&1 1>&2; exec \"$@\"", "sh", "dbus-run-session", "--", "/bin/sh", "-c",
        "exec 1>&3 3>&-; " + session_setup + "; exec \"$@\"", "sh"};
}

// A session whose login keyring gnome-keyring unlocks (or creates) in HOME. The program starts once the daemon
// holds the Secret Service name: a call made before would have the bus activate a second, locked daemon.
inline std::vector<std::string> keyring_bus_launcher()
{
    return private_bus_launcher(
        "printf 'keyring-test-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; n=0; "
        "until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' "
        "|| [ $n -ge 3000 ]; do sleep 0.01; n=$((n+1)); done");
}

} // namespace test_support
