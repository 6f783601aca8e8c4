// The declaration of one program command: its name, kind and arguments in the order the
// dispatcher reads them. The command table holds one per command; immutable after start-up.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

enum class CommandKind {
    Inline,       // answered by the dispatcher before it returns
    Synchronous,  // answered by the command's handler before the dispatcher returns
    Asynchronous, // answered later by a task on the runtime
};

// Informative for asynchronous commands: whether the body hands work to the blocking pool.
enum class BlockingWork { None, BlockingPool };

// The process-wide shared states a command can take, registered once by the setup hook.
enum class StateType {
    RendererFsAccess,
    GatewayRuntimeState,
    ScreenshotCaptureManager,
    TemplatePackageBrokerState,
    TemplateUploadCancellationRegistry,
    KnowledgeUploadCancellationRegistry,
};

enum class ArgSource { Payload, State, App };
enum class Presence { Required, Optional };

enum class ValueType {
    Text,
    Boolean,
    U8,
    U16,
    U32,
    U64,
    I32,
    I64,
    F64,
    Any,    // any JSON value, null included
    Object, // a JSON object
    List,   // a JSON array whose elements decode as `element`
    Record, // a JSON object with the fields of `record`
};

struct RecordField;

struct RecordSpec {
    std::string_view name; // as in "expected struct NAME"
    std::vector<RecordField> fields;
};

struct RecordField {
    std::string_view name;
    ValueType type;
    Presence presence = Presence::Required;
    ValueType element = ValueType::Any;
};

struct ArgSpec {
    ArgSource source = ArgSource::Payload;
    std::string_view key;
    ValueType type = ValueType::Any;
    Presence presence = Presence::Required;
    ValueType element = ValueType::Any;  // for lists
    RecordSpec const* record = nullptr;  // for records and lists of records
    StateType state = StateType::RendererFsAccess; // for shared states
    std::span<std::string_view const> choices = {}; // for a text that must be one of these
};

struct CommandSpec {
    std::string_view name;
    CommandKind kind;
    BlockingWork blocking = BlockingWork::None;
    std::vector<ArgSpec> args = {};
};

// Builders that keep the table readable: text("path"), optional(u64("limit")), list_of("paths", ValueType::Text).
namespace arg {

inline ArgSpec payload(std::string_view key, ValueType type) { return ArgSpec{.key = key, .type = type}; }
inline ArgSpec text(std::string_view key) { return payload(key, ValueType::Text); }
inline ArgSpec boolean(std::string_view key) { return payload(key, ValueType::Boolean); }
inline ArgSpec u16(std::string_view key) { return payload(key, ValueType::U16); }
inline ArgSpec u32(std::string_view key) { return payload(key, ValueType::U32); }
inline ArgSpec u64(std::string_view key) { return payload(key, ValueType::U64); }
inline ArgSpec i32(std::string_view key) { return payload(key, ValueType::I32); }
inline ArgSpec i64(std::string_view key) { return payload(key, ValueType::I64); }
inline ArgSpec f64(std::string_view key) { return payload(key, ValueType::F64); }
inline ArgSpec any(std::string_view key) { return payload(key, ValueType::Any); }
inline ArgSpec object(std::string_view key) { return payload(key, ValueType::Object); }
inline ArgSpec list_of(std::string_view key, ValueType element)
{
    return ArgSpec{.key = key, .type = ValueType::List, .element = element};
}
inline ArgSpec bytes(std::string_view key) { return list_of(key, ValueType::U8); }
inline ArgSpec record(std::string_view key, RecordSpec const& spec)
{
    return ArgSpec{.key = key, .type = ValueType::Record, .record = &spec};
}
inline ArgSpec list_of_records(std::string_view key, RecordSpec const& spec)
{
    return ArgSpec{.key = key, .type = ValueType::List, .element = ValueType::Record, .record = &spec};
}
// A text that must be one of `choices` (which must outlive the table: a static array).
inline ArgSpec one_of(std::string_view key, std::span<std::string_view const> choices)
{
    return ArgSpec{.key = key, .type = ValueType::Text, .choices = choices};
}
inline ArgSpec optional(ArgSpec spec)
{
    spec.presence = Presence::Optional;
    return spec;
}
inline ArgSpec state(StateType type, std::string_view key)
{
    return ArgSpec{.source = ArgSource::State, .key = key, .state = type};
}
inline ArgSpec app() { return ArgSpec{.source = ArgSource::App, .key = "app"}; }

} // namespace arg
