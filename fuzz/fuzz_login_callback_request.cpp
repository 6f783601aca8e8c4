// A request the browser (or anything else on the machine) sends the loopback listener: its target, the callback
// address and its query values, and the diagnostic line, which must never carry a secret value.
#include "fuzz_check.h"

#include "auth/corvenath/login_flow_support.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const request = fuzz_check::text_of(data, size);
    auto const target = auth_corvenath::parse_http_target(request);
    if (!target)
        return 0;
    FUZZ_CHECK(!target->empty());
    FUZZ_CHECK(target->find(' ') == std::string::npos);
    auto const line = auth_corvenath::redact_callback_request_target(*target);
    FUZZ_CHECK(line.starts_with("path="));
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    // After the path and the trace id come the three flags and nothing else: no value of code, token or
    // google_access_token can be there.
    auto const flags = std::string_view(line).substr(line.rfind(" has_code="));
    bool const known = flags.starts_with(" has_code=true has_token=") || flags.starts_with(" has_code=false has_token=");
    FUZZ_CHECK(known);
    FUZZ_CHECK(flags.ends_with(" has_google_token=true") || flags.ends_with(" has_google_token=false"));
    FUZZ_CHECK(flags.size() <= std::string_view(" has_code=false has_token=false has_google_token=false").size());
    if (auto url = auth_corvenath::parse_callback_request_url(*target, 51234))
        (void)auth_corvenath::parse_query_param(*url, "code");
    return 0;
}
