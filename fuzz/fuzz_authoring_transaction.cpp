// The authoring transaction file is written by the Gateway into a template folder: bytes anyone with access to
// the folder could have changed. Whatever the bytes, the reader answers a transaction whose state is one of the
// two known ones and whose backup is a plain name inside the folder, or the one refusal.
#include "fuzz_check.h"

#include "template_package_broker/recovery/authoring_recovery.h"

#include <cstdint>
#include <string>

namespace recovery = template_package_broker::recovery;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const read = recovery::parse_authoring_transaction(fuzz_check::text_of(data, size));
    if (!read) {
        FUZZ_CHECK(read.error() == "template.package.authoring_recovery_required");
        return 0;
    }
    FUZZ_CHECK(read->state == "prepared" || read->state == "committed");
    FUZZ_CHECK(read->backup.starts_with(recovery::AUTHORING_BACKUP_PREFIX));
    FUZZ_CHECK(read->backup.find('/') == std::string::npos && read->backup.find('.', 1) == std::string::npos);
    return 0;
}
