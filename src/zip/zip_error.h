// The one error type of the ZIP module: what went wrong, as a kind for programs and a text for people.
#pragma once

#include <string>

namespace zip {

enum class ZipErrorKind {
    LimitExceeded, // the archive would need ZIP64 (more entries or larger sizes/offsets than the classic format holds)
    InvalidEntry,  // a bad entry name or a call out of order
    Compression,   // zlib refused or failed
    Output,        // the sink could not take the bytes
    Malformed,     // a read archive breaks the format: bad records, lying headers, encryption, unknown methods
    Input,         // a read archive's bytes could not be read
};

struct ZipError {
    ZipErrorKind kind = ZipErrorKind::Output;
    std::string message;
};

} // namespace zip
