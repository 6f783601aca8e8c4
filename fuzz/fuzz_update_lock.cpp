// The update lock is written by the helper process and read back at start-up and before every installation, so
// its text is outside input. Whatever it holds, the stamp reader answers without failing: a stamp is never 0, a
// byte-order mark in front changes nothing, and a stamp written back as the lock's own key reads the same.
#include "fuzz_check.h"

#include "updates/metadata_locking.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = fuzz_check::text_of(data, size);
    auto const stamp = updates::update_lock_stamp(text);
    if (!text.starts_with("\xEF\xBB\xBF"))
        FUZZ_CHECK(updates::update_lock_stamp("\xEF\xBB\xBF" + std::string(text)) == stamp);
    if (!stamp)
        return 0;
    FUZZ_CHECK(*stamp != 0);
    FUZZ_CHECK(updates::update_lock_stamp("{\"updatedAtMs\":" + std::to_string(*stamp) + "}") == stamp);
    return 0;
}
