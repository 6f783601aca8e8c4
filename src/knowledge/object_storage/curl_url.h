// Private to knowledge/object_storage: an owned libcurl URL handle, for the checks that parse a URL the way
// libcurl will send it.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace knowledge_object_storage {

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

} // namespace knowledge_object_storage
