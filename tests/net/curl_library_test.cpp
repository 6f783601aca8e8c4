#include "net/curl_library.h"
#include "net/url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// libcurl is opened on first use; a library that is missing or is not libcurl is refused with its reason.
TEST(CurlLibrary, OpensLibcurlAndRefusesWhatIsNotIt)
{
    struct Row {
        char const* file;
        char const* error_part; // nullptr: opens
    };
    Row const rows[] = {
        {"libcurl.so.4", nullptr},
        {"libkelvo-no-such-library.so.0", "libkelvo-no-such-library.so.0"},
        {"libz.so.1", "has no curl_global_init"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.file);
        auto const error = net::curl_library_open_error(row.file);
        if (!row.error_part)
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find(row.error_part), std::string::npos) << error;
    }
}

// The program's own calls reach the library it opened: a parse goes through curl's URL functions.
TEST(CurlLibrary, CallsReachTheOpenedLibrary)
{
    auto url = net::Url::parse("http://127.0.0.1:8080/a");
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(net::curl_library_error(), "");
}

} // namespace
