/*
 * Turns each record into a JSON object whose members keep the order in which they are assigned, so
 * moving an assignment changes the answer's layout.
 */
#include "root_support/renderer_fs_records.h"

namespace renderer_fs {

OrderedJson to_ordered_json(RendererFsStat const& stat)
{
    OrderedJson json = OrderedJson::object();
    json["isFile"] = stat.is_file;
    json["isDirectory"] = stat.is_directory;
    json["size"] = stat.size;
    return json;
}

OrderedJson to_ordered_json(RendererFsDirEntry const& entry)
{
    OrderedJson json = OrderedJson::object();
    json["name"] = entry.name;
    json["path"] = entry.path;
    json["isDirectory"] = entry.is_directory;
    return json;
}

OrderedJson to_ordered_json(RendererFsDeleteOutcome const& outcome)
{
    OrderedJson json = OrderedJson::object();
    json["path"] = outcome.path;
    json["ok"] = outcome.ok;
    // Without an error the member is JSON null, not left out.
    json["error"] = outcome.error ? OrderedJson(*outcome.error) : OrderedJson();
    return json;
}

} // namespace renderer_fs
