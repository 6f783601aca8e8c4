// Watches the single-instance socket on the main loop: each later launch's hand-over is read without blocking
// and passed to the callback on the main thread. Private to the GTK shell.
#pragma once

#include "shell/single_instance.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace shell_gtk {

class SingleInstanceWatch {
public:
    using LaunchCallback = std::function<void(shell::SecondLaunch const&)>;

    // The claim must outlive the watch.
    SingleInstanceWatch(shell::SingleInstanceClaim const& claim, LaunchCallback callback);
    ~SingleInstanceWatch();

    SingleInstanceWatch(SingleInstanceWatch const&) = delete;
    SingleInstanceWatch& operator=(SingleInstanceWatch const&) = delete;

private:
    struct Connection {
        unsigned source = 0;
        std::string buffer;
    };

    static int on_listener(int fd, unsigned condition, void* self);
    static int on_connection(int fd, unsigned condition, void* self);
    void close_connection(int fd);

    shell::SingleInstanceClaim const& m_claim;
    LaunchCallback m_callback;
    unsigned m_listener_source = 0;
    std::map<int, Connection> m_connections;
};

} // namespace shell_gtk
