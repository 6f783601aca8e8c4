// How many bytes the socket of a streaming body holds before a wait on it ends. A fast sender's pieces otherwise
// wake the reading thread once each (a wake-up of a sleeping thread costs both sides several us on a VM); with
// the mark at a buffer-full, one wake-up reads a buffer-full. Private to net/. One thread at a time.
#pragma once

#include "net/curl.h"

#include <cstddef>

namespace net {

class ReceiveLowWater {
public:
    ReceiveLowWater(CURL* easy, CURLM* multi) : m_easy(easy), m_multi(multi) {}
    ~ReceiveLowWater() { lower(); }

    ReceiveLowWater(ReceiveLowWater const&) = delete;
    ReceiveLowWater& operator=(ReceiveLowWater const&) = delete;

    // Sets the mark on the transfer's connection; 1 is the socket's own setting.
    void set(std::size_t bytes);
    // Back to 1 while the connection still stands, before it serves another request's head.
    void lower() { set(1); }
    [[nodiscard]] bool raised() const { return m_bytes > 1; }

private:
    [[nodiscard]] curl_socket_t connection_socket() const;

    CURL* m_easy;
    CURLM* m_multi; // driving this one transfer only
    int m_bytes = 1;
};

} // namespace net
