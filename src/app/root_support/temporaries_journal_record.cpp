#include "app/root_support/temporaries_journal_record.h"

namespace user_temporaries {

namespace fs = std::filesystem;

static constexpr std::size_t FIXED_FIELDS = 5;

std::string journal_record_text(JournalRecord const& record)
{
    std::string text;
    auto const field = [&](std::string_view value) {
        text += value;
        text += '\0';
    };
    field(record.target.native());
    field(record.backup ? record.backup->native() : std::string());
    field(record.name_prefix);
    field(record.name_suffix);
    field(record.target_existed ? "1" : "0");
    for (auto const& temporary : record.temporaries)
        field(temporary.native());
    return text;
}

std::optional<JournalRecord> read_journal_record(std::string_view text)
{
    if (text.size() > MAX_JOURNAL_RECORD_BYTES)
        return std::nullopt;
    std::vector<std::string_view> fields;
    while (!text.empty()) {
        auto const end = text.find('\0');
        if (end == std::string_view::npos)
            return std::nullopt; // torn
        fields.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    if (fields.size() < FIXED_FIELDS || fields[0].empty() || !fs::path(fields[0]).is_absolute()
        || (fields[4] != "1" && fields[4] != "0"))
        return std::nullopt;
    JournalRecord record { .target = fields[0], .backup = std::nullopt, .name_prefix = std::string(fields[2]),
        .name_suffix = std::string(fields[3]), .target_existed = fields[4] == "1", .temporaries = {} };
    if (!fields[1].empty())
        record.backup = fields[1];
    for (std::size_t at = FIXED_FIELDS; at < fields.size(); ++at)
        record.temporaries.emplace_back(fields[at]);
    return record;
}

} // namespace user_temporaries
