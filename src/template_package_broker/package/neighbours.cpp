/*
 * Forwards bounded hashing to the import store's file guards, so package code reaches it without
 * including their header.
 */
#include "template_package_broker/package/neighbours.h"

#include "template_package_broker/import_transaction/file_guards.h"

namespace template_package_broker {

std::expected<HashedFile, std::string> hash_regular(std::filesystem::path const& path, std::uint64_t cap)
{
    return import_transaction::hash_regular(path, cap);
}

} // namespace template_package_broker
