/*
 * Serialises a JSON value tree to BSON. Document frames a list of elements and Element writes one
 * of them, calling Document again for arrays and objects, with everything appended to one string.
 * Document lengths and type bytes are first written as placeholders, then patched in place. The
 * first error ends the whole walk, and the caller gets it instead of partial bytes.
 */
#include "base/bson.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace vamu::base {

namespace {

// Lowest byte first: 0x0102 in 4 bytes becomes 02 01 00 00.
void PutLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}

Error Document(std::string& out, const json::Value& v, size_t depth);

Error Element(std::string& out, const std::string& name, const json::Value& v, size_t depth) {
  // A key ends at its first NUL: the rest would be read as other fields.
  if (name.find('\0') != std::string::npos) return NewError("bson: key holds a NUL byte");
  // Kept as an offset, since appending may move the string's storage.
  size_t typePos = out.size();
  out += '\0';
  out += name;
  out += '\0';
  char type = 0x0A;
  switch (v.kind) {
    case json::Value::Kind::kNull: type = 0x0A; break;
    case json::Value::Kind::kBool:
      type = 0x08;
      out += v.b ? '\1' : '\0';
      break;
    case json::Value::Kind::kInt:
      // Takes the smallest type that fits: 2147483647 is written in 4 bytes, 2147483648 in 8.
      if (v.i >= std::numeric_limits<int32_t>::min() && v.i <= std::numeric_limits<int32_t>::max()) {
        type = 0x10;
        PutLE(out, static_cast<uint32_t>(static_cast<int32_t>(v.i)), 4);
      } else {
        type = 0x12;
        PutLE(out, static_cast<uint64_t>(v.i), 8);
      }
      break;
    case json::Value::Kind::kUint:
    case json::Value::Kind::kDouble: {
      type = 0x01;
      // BSON has no plain unsigned 64-bit type, so these become doubles and may round above 2^53:
      // 9007199254740993 is stored as 9007199254740992.
      double d = v.kind == json::Value::Kind::kUint ? static_cast<double>(v.u) : v.d;
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      PutLE(out, bits, 8);
      break;
    }
    case json::Value::Kind::kString:
      type = 0x02;
      // The length counts the closing NUL, so "hi" is written with 3. Being length-prefixed, a
      // string value may hold NUL bytes, which a key may not.
      PutLE(out, static_cast<uint32_t>(v.s.size() + 1), 4);
      out += v.s;
      out += '\0';
      break;
    case json::Value::Kind::kArray:
      type = 0x04;
      if (Error err = Document(out, v, depth + 1)) return err;
      break;
    case json::Value::Kind::kObject:
      type = 0x03;
      if (Error err = Document(out, v, depth + 1)) return err;
      break;
  }
  out[typePos] = type;
  return nullptr;
}

Error Document(std::string& out, const json::Value& v, size_t depth) {
  // Bounds the mutual recursion, and so the stack. The top document is level 1.
  if (depth > json::kMaxDepth) return NewError(fmt::format("bson: nested deeper than {} levels", json::kMaxDepth));
  size_t start = out.size();
  PutLE(out, 0, 4);
  if (v.kind == json::Value::Kind::kArray) {
    for (size_t i = 0; i < v.items.size(); ++i) {
      // BSON arrays are documents keyed by decimal index: "0", "1" and so on.
      if (Error err = Element(out, std::to_string(i), v.items[i], depth)) return err;
    }
  } else {
    for (const auto& [k, item] : v.members) {
      if (Error err = Element(out, k, item, depth)) return err;
    }
  }
  out += '\0';
  // Counts the length field and the terminator too, so an empty document is 5 bytes: 05 00 00 00
  // 00.
  auto size = static_cast<uint32_t>(out.size() - start);
  for (int i = 0; i < 4; ++i) out[start + i] = static_cast<char>(size >> (8 * i) & 0xFF);
  return nullptr;
}

}  // namespace

Result<std::string> BsonEncode(const json::Value& doc) {
  if (doc.kind != json::Value::Kind::kObject && doc.kind != json::Value::Kind::kArray)
    return NewError("bson: document must be an object");
  std::string out;
  out.reserve(64);
  if (Error err = Document(out, doc, 1)) return err;
  return out;
}

}  // namespace vamu::base
