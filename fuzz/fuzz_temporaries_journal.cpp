// The journal of temporaries in the user's folders lies in the application home, where any program of the user
// can rewrite it, and a record read decides which files beside a target are renamed or removed. Whatever the
// bytes, the reader answers a record or nothing, never past its bound; a record read names an absolute target,
// holds no more paths than the text has fields, and writes back as exactly the text it was read from.
#include "fuzz_check.h"

#include "app/root_support/temporaries_journal_record.h"

#include <algorithm>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = fuzz_check::text_of(data, size);
    auto const record = user_temporaries::read_journal_record(text);
    if (!record)
        return 0;
    FUZZ_CHECK(text.size() <= user_temporaries::MAX_JOURNAL_RECORD_BYTES);
    FUZZ_CHECK(record->target.is_absolute());
    FUZZ_CHECK(!record->backup || !record->backup->empty());
    FUZZ_CHECK(record->temporaries.size() + 5 == static_cast<std::size_t>(std::ranges::count(text, '\0')));
    FUZZ_CHECK(user_temporaries::journal_record_text(*record) == text);
    FUZZ_CHECK(user_temporaries::read_journal_record(user_temporaries::journal_record_text(*record)) == record);
    return 0;
}
