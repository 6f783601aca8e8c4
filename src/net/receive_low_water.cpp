#include "net/receive_low_water.h"

#include <algorithm>
#include <climits>
#include <sys/select.h>
#include <sys/socket.h>

namespace net {

// NB: curl names a running transfer's socket only in its wait sets, and a finished one's (kept for the next
// request) only as the active socket. Neither is kept here: curl may have closed it, and its number may be
// another file's by now. A socket numbered beyond a wait set's reach is not named, and gets no mark.
curl_socket_t ReceiveLowWater::connection_socket() const
{
    fd_set reading;
    fd_set writing;
    fd_set failing;
    FD_ZERO(&reading);
    FD_ZERO(&writing);
    FD_ZERO(&failing);
    int highest = -1;
    if (curl_multi_fdset(m_multi, &reading, &writing, &failing, &highest) == CURLM_OK && highest >= 0) {
        curl_socket_t found = CURL_SOCKET_BAD;
        for (int fd = 0; fd <= highest; ++fd) {
            if (!FD_ISSET(fd, &reading))
                continue;
            if (found != CURL_SOCKET_BAD)
                return CURL_SOCKET_BAD; // more than one connection: still connecting
            found = fd;
        }
        return found;
    }
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(m_easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK)
        return CURL_SOCKET_BAD;
    return socket;
}

void ReceiveLowWater::set(std::size_t bytes)
{
    int const wanted = static_cast<int>(std::clamp<std::size_t>(bytes, 1, INT_MAX));
    if (wanted == m_bytes)
        return;
    auto const socket = connection_socket();
    if (socket == CURL_SOCKET_BAD) {
        m_bytes = 1; // a connection that is gone needs nothing set back
        return;
    }
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &wanted, sizeof wanted) == 0)
        m_bytes = wanted; // on a failure the socket keeps the mark it had, and so does m_bytes
}

} // namespace net
