// libcurl is opened on its first use instead of by the dynamic loader at start-up: its chain of TLS, LDAP, SSH
// and RTMP libraries costs every launch about 20 ms before main, and nothing before the first window needs it.
// curl_library.cpp defines the curl functions this program calls; each opens the library once (any thread) and
// forwards to it. When it cannot be opened they fail the way curl reports failure (a null handle,
// CURLE_FAILED_INIT and the like) and curl's error texts carry the reason.
#pragma once

#include <string>

namespace net {

// "libcurl could not be loaded: REASON" when it could not be opened, or empty while it is open or not yet asked
// for.
[[nodiscard]] std::string curl_library_error();

// For tests: what opening `file_name` the same way would report (empty when it opens).
[[nodiscard]] std::string curl_library_open_error(char const* file_name);

} // namespace net
