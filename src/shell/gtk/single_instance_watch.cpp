/*
 * Hooks a listening socket and the connections accepted from it into the GLib main loop, so a
 * second launch is read as its bytes arrive. The listener callback adds one source per accepted
 * connection, and the connection callback feeds that connection's buffer until a complete
 * hand-over or an error comes out. The map, keyed by descriptor, keeps what is needed to close
 * each connection.
 */
#include "logging/stderr_line.h"
#include "shell/gtk/single_instance_watch.h"
#include "support/str_cat.h"

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>


namespace shell_gtk {

SingleInstanceWatch::SingleInstanceWatch(shell::SingleInstanceClaim const& claim, LaunchCallback callback)
    : m_claim(claim), m_callback(std::move(callback))
{
    m_listener_source = g_unix_fd_add(claim.listener_fd(), G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(on_listener), this);
}

SingleInstanceWatch::~SingleInstanceWatch()
{
    // The sources carry a raw pointer to this object, so they have to be gone before it is.
    g_source_remove(m_listener_source);
    // close_connection erases the entry it is given, so the loop takes the first one afresh each
    // time instead of keeping an iterator.
    while (!m_connections.empty())
        close_connection(m_connections.begin()->first);
}

int SingleInstanceWatch::on_listener(int, unsigned, void* self)
{
    auto* watch = static_cast<SingleInstanceWatch*>(self);
    while (auto connection = watch->m_claim.accept_launch()) {
        unsigned source = g_unix_fd_add(*connection, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                        reinterpret_cast<GUnixFDSourceFunc>(on_connection), self);
        watch->m_connections[*connection] = Connection { .source = source, .buffer = {} };
    }
    return G_SOURCE_CONTINUE;
}

int SingleInstanceWatch::on_connection(int fd, unsigned, void* self)
{
    auto* watch = static_cast<SingleInstanceWatch*>(self);
    auto found = watch->m_connections.find(fd);
    if (found == watch->m_connections.end())
        return G_SOURCE_REMOVE;
    auto step = shell::read_handover(fd, found->second.buffer);
    if (step && std::holds_alternative<shell::NeedMoreInput>(*step))
        return G_SOURCE_CONTINUE;
    // NB: The source is removed by returning G_SOURCE_REMOVE, so the connection is closed without removing it.
    found->second.source = 0;
    // The descriptor and its map entry go before the callback runs; step holds its own result and
    // outlives the buffer.
    watch->close_connection(fd);
    if (!step) {
        logging::write_stderr_line(str_cat("[desktop-webview] ignored a second launch: ", step.error()));
        return G_SOURCE_REMOVE;
    }
    watch->m_callback(std::get<shell::SecondLaunch>(*step));
    return G_SOURCE_REMOVE;
}

void SingleInstanceWatch::close_connection(int fd)
{
    auto found = m_connections.find(fd);
    if (found == m_connections.end())
        return;
    if (found->second.source != 0)
        g_source_remove(found->second.source);
    ::close(fd);
    m_connections.erase(found);
}

} // namespace shell_gtk
