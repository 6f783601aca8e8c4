// The one way into libcurl: only net/*.cpp include this header, never another header and never code outside
// net/. It also names the one place that turns curl's codes into our error kinds.
#pragma once

#include <curl/curl.h>

#include "net/http_error.h"

namespace net {

// curl_global_init, once per process, before the first handle is made. Any thread.
void ensure_curl_initialised();

// The error kind a curl result stands for, before the transfer's phase refines it (see transfer.cpp).
[[nodiscard]] HttpErrorKind net_error_from_curl(CURLcode code);

} // namespace net
