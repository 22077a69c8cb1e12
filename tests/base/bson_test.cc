/*
 * Checks BSON encoding from both ends. One test compares the encoder's output, as hex, with byte
 * strings worked out by hand. The other checks what the encoder turns away: a key holding a NUL
 * and values nested too deeply. Documents come from json::Parse where text can express them and
 * are built by hand where it cannot.
 */
#include "base/bson.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace vamu::base {
namespace {

TEST(BsonTest, EncodesDocuments) {
  // {"hello": "world"} from the format's own introduction.
  auto [v, err] = json::Parse(R"({"hello":"world"})");
  ASSERT_EQ(err, nullptr);
  auto out = BsonEncode(v);
  ASSERT_EQ(out.err, nullptr);
  EXPECT_EQ(Hex(out.value), "160000000268656c6c6f0006000000776f726c640000");

  // The five members give each value type its own element. The sizes add up as 4 for the length,
  // 19 for "a", 3 for "n", 11 each for "b" and "d", 8 for "o" and 1 for the closing zero, which
  // makes 57 or 0x39.
  auto [v2, err2] = json::Parse(R"({"a":[1,true],"n":null,"b":5000000000,"d":1.5,"o":{}})");
  ASSERT_EQ(err2, nullptr);
  auto out2 = BsonEncode(v2);
  ASSERT_EQ(out2.err, nullptr);
  EXPECT_EQ(Hex(out2.value),
            "39000000"                                // size 57
            "046100" "10000000" "10300001000000" "08310001" "00"  // "a": {"0": int32 1, "1": true}
            "0a6e00"                                  // "n": null
            "126200" "00f2052a01000000"               // "b": int64 5000000000
            "016400" "000000000000f83f"               // "d": 1.5
            "036f00" "0500000000"                     // "o": {}
            "00");
  // A default-constructed Value is refused as a document, although the next test shows that a
  // top-level array is accepted.
  EXPECT_NE(BsonEncode(json::Value{}).err, nullptr);
}

TEST(BsonTest, RefusesNulKeysAndDeepNesting) {
  json::Value doc;
  doc.kind = json::Value::Kind::kObject;
  json::Value one;
  one.kind = json::Value::Kind::kInt;
  one.i = 1;
  // The explicit length 3 keeps the NUL, since a string built from the bare literal would stop at
  // "a". BSON ends a key with a NUL, so such a key would be cut short on the wire.
  doc.members.push_back({std::string("a\0b", 3), one});
  EXPECT_EQ(ErrText(BsonEncode(doc).err), "bson: key holds a NUL byte");
  doc.members[0].first = "ab";
  EXPECT_EQ(BsonEncode(doc).err, nullptr);

  // Nested in memory deeper than any parse allows.
  json::Value deep;
  // cur steps into the element just added. It stays valid because each items vector grows once and
  // later growth happens in the child's own vector.
  json::Value* cur = &deep;
  for (int i = 0; i < 300000; ++i) {
    cur->kind = json::Value::Kind::kArray;
    cur = &cur->items.emplace_back();
  }
  EXPECT_EQ(ErrText(BsonEncode(deep).err), "bson: nested deeper than 512 levels");
  // Exactly kMaxDepth nested arrays, so a document at the parser's own limit must also encode.
  auto [limit, err] = json::Parse(std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']'));
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(BsonEncode(limit).err, nullptr);
}

}  // namespace
}  // namespace vamu::base
