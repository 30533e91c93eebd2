// Physical names of collections and indexes: a collection's table in schema
// "tenant" and the base name of a logical index's physical indexes are the
// 128-bit FNV-1a hash of the logical names.
// Used by the tenant catalog, the record store and output-lookup clones.
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace ambry {

// The 128-bit FNV-1a hash of the bytes of s as 32 lower-case hexadecimal
// digits, most significant byte first.
std::string New128aHexHash(std::string_view s);

// The collection's table name in schema "tenant".
std::string HashedCollectionName(std::string_view collection);

// The base name h of a logical index's physical indexes (h, h + ":s",
// h + ":gin"): the hash of collection + ":" + index.
std::string HashedIndexName(std::string_view collection, std::string_view index);

}  // namespace ambry
