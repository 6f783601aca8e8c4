// An owner record ("<pid> <start time>\n") lies beside a work entry in a folder any program of the user can
// write, and a record read decides whether a sweep removes the entry. Whatever the bytes, the reader answers an
// owner or nothing, never past its bound; an owner read names a pid above 0 and writes back as a record that
// reads as the same owner.
#include "fuzz_check.h"

#include "platform/owned_entries.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = fuzz_check::text_of(data, size);
    auto const owner = owned_entries::read_owner_record(text);
    if (!owner)
        return 0;
    FUZZ_CHECK(text.size() <= owned_entries::MAX_OWNER_RECORD_BYTES);
    FUZZ_CHECK(owner->pid > 0);
    FUZZ_CHECK(text.ends_with('\n'));
    auto const written = std::to_string(owner->pid) + " " + std::to_string(owner->start_time) + "\n";
    FUZZ_CHECK(written.size() <= text.size());
    FUZZ_CHECK(owned_entries::read_owner_record(written) == owner);
    return 0;
}
