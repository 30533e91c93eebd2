// One result row of a record read, kept as raw JSON so that stored documents
// pass from PostgreSQL to the client without being decoded and encoded again:
// the document text as the database gave it, plus the members the read adds
// (owner, key, projected fields), each as raw JSON.
// Not thread-safe for mutation: a record is built by one task and then only
// read, by any number of readers; RemoveFields only on a record held alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "lib/errors/error.h"
#include "lib/errors/result.h"
#include "lib/json/stream_writer.h"

namespace ambry {

// Bytes reserved per carried member when a record's JSON text is pre-sized.
inline constexpr size_t JSON_PADDING_LENGTH = 10;

class Record {
 public:
  // Names of the carried members in the order they were added; a name may
  // be a dotted path.
  std::vector<std::string> Keys;
  // The raw JSON value of each name, same order and length as Keys; an
  // empty text is written as null.
  std::vector<std::string> Values;
  // The raw document (an object), possibly filtered; empty when the read did
  // not select it.
  std::string RawDoc;
  int64_t Version = 0;

  // Appends a member; the size grows by both lengths.
  void Add(std::string name, std::string value);
  // Sets the raw document; the size counts its length.
  void SetRawDoc(std::string doc);
  // Bytes held: the raw document plus every name and value.
  size_t Size() const { return size_; }
  const Record& Data() const { return *this; }
  // Drops the members whose names are in names, keeping the order of the
  // others, and recounts the size.
  void RemoveFields(const std::unordered_set<std::string>& names);

  // Writes the record as one JSON value into w. When no name needs escaping
  // or is a dotted path, the raw document is copied as it is with the
  // members spliced in before its closing brace; otherwise the members are
  // built into nested objects and encoded with sorted names, compacted
  // values and "<", ">", "&" escaped. Fails on unequal Keys and Values, on
  // an invalid raw value in the second form, and with w's sink failure (part
  // of the record may then have been written).
  lib::Error WriteJSON(lib::json::StreamWriter& w) const;
  // The text WriteJSON writes, in one buffer sized from Size().
  lib::Result<std::string> MarshalJSON() const;

 private:
  bool useCustomSerialization() const;
  void writeFast(lib::json::StreamWriter& w) const;
  lib::Error standardSerialize(std::string& out) const;

  size_t size_ = 0;
};

// An empty record with room for columns members.
Record newRecord(size_t columns);

// Writes the records as one JSON list.
lib::Error WriteRecordsJSON(lib::json::StreamWriter& w, std::span<const Record> records);

}  // namespace ambry
