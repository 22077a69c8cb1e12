// BSON encoding of a JSON document (for request bodies of the BSON form). Pure functions.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace vamu::base {

// Encodes a JSON object (or array, as a document keyed "0", "1", ...) as a BSON document.
// Integers that fit 32 bits are written as int32, others as int64; an error for a top-level
// value that is not an object or array, a key holding a NUL byte, or nesting deeper than
// json::kMaxDepth.
Result<std::string> BsonEncode(const json::Value& doc);

// Encodes a record through its JSON field table.
template <class T>
Result<std::string> BsonMarshal(const T& rec) {
  auto [v, err] = json::Parse(json::Encode(rec));
  if (err) return err;
  return BsonEncode(v);
}

}  // namespace vamu::base
