// The journal of temporaries in the user's folders lies in the application home, where any program of the user
// can rewrite it, and a record read decides which files beside a target are renamed or removed. Whatever the
// bytes, the reader answers a record or nothing, never past its bound; a record read names an absolute target
// with a file name and no "." or ".." on the way, a nonce of its writer's one form (a download's pid above 0 instead),
// and writes back as a text that reads as the same record.
#include "fuzz_check.h"

#include "root_support/temporaries_journal_record.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = fuzz_check::text_of(data, size);
    auto const record = user_temporaries::read_journal_record(text);
    if (!record)
        return 0;
    FUZZ_CHECK(text.size() <= user_temporaries::MAX_JOURNAL_RECORD_BYTES);
    FUZZ_CHECK(record->target.is_absolute() && record->target.has_filename());
    for (auto const& part : record->target.relative_path())
        FUZZ_CHECK(part != "." && part != "..");
    if (record->writer == user_temporaries::JournalWriter::Download)
        FUZZ_CHECK(record->pid > 0);
    else
        FUZZ_CHECK(user_temporaries::is_nonce_of(record->writer, record->nonce));
    auto const written = user_temporaries::journal_record_text(*record);
    FUZZ_CHECK(written.has_value());
    FUZZ_CHECK(user_temporaries::read_journal_record(*written) == record);
    return 0;
}
