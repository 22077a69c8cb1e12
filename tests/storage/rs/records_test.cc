// Stat-path encoding, listing markers and the platform's records.
#include <gtest/gtest.h>

#include "base/json.h"
#include "foundation/errors/errors.h"
#include "storage/rs/bucket_entry.h"
#include "storage/rs/entry.h"
#include "storage/rs/marker.h"
#include "storage/rs/uri.h"

namespace vamu {
namespace {

// Pins the exact text forms the storage records take: encoded URIs, Base64 list markers and JSON
// entries. Most tests walk a table of inputs and expected results and print the input on failure.
// The JSON tests go both ways, decoding a full reply and encoding default values, since which keys
// are left out is part of the format.
TEST(UriEncodeTest, Table) {
  struct Case {
    std::string in, want;
  };
  // In "pics:x y" the ":" is at byte 4, so nothing goes in front and only the space (0x20)
  // changes, to '20. In "mybucket:a/b.txt" it is at byte 8, so a "!" goes in front, and the "/"
  // becomes "!" too.
  const Case cases[] = {
      {"", ""},
      {"/a", "!a"},                                   // begins with "/": nothing in front
      {":k", ":k"},                                   // begins with ":"
      {"abcd:k", "abcd:k"},                           // ":" at byte 4 of six bytes
      {"abcde:k", "abcde:k"},                         // ":" at byte 5
      {"ab:cd", "!ab:cd"},                            // five bytes: the byte-4/5 tests do not apply
      {"abcdefghijklmnop:", "abcdefghijklmnop:"},     // 17 bytes, ":" at byte 16
      {"abcdefghijklmnop", "!abcdefghijklmnop"},      // 16 bytes, no ":"
      {"mybucket:a/b.txt", "!mybucket:a!b.txt"},
      {"pics:x y", "pics:x'20y"},
      {"b:caf\xc3\xa9", "!b:caf'C3'A9"},              // every byte of a non-ASCII character
      {"b:-_.~*()$&+,;=@", "!b:-_.~*()$&+,;=@"},      // the kept punctuation
      {"b:!'%?#\x01", "!b:'21'27'25'3F'23'01"},      // "!" and the escape character are escaped
      {"abc:'xyz", "!abc:'27xyz"},
      {"ab/cd:x", "ab!cd:x"},                          // ":" at byte 5 after "/" became "!"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uri::Encode(c.in), c.want) << c.in;
  }
}

TEST(MarkerTest, EncodeMatchesIndependentText) {
  // Base64 forms made with Python's json and base64 from {"c":C,"k":K} (<, &, > as \u00XX).
  struct Case {
    rsfmarker::Marker m;
    std::string want;
  };
  // Padding is kept: the JSON for key "a" is 15 bytes and fills 20 characters exactly, while the
  // 14 bytes for an empty key need one "=".
  const Case cases[] = {
      {{0, "a"}, "eyJjIjowLCJrIjoiYSJ9"},
      {{3, "dir/\xc3\xa9<&>"}, "eyJjIjozLCJrIjoiZGlyL8OpXHUwMDNjXHUwMDI2XHUwMDNlIn0="},
      {{0, ""}, "eyJjIjowLCJrIjoiIn0="},
  };
  for (const auto& c : cases) {
    auto r = c.m.Encode();
    EXPECT_EQ(r.err, nullptr);
    EXPECT_EQ(r.value, c.want) << c.m.LastKey;
  }
}

TEST(MarkerTest, Check) {
  struct Case {
    std::string key;
    bool want;
  };
  // A key passes if it is valid UTF-8 and does not contain U+FFFD; a sequence cut short, as in
  // "ab\xc3", fails.
  const Case cases[] = {
      {"", true},          {"plain/key.txt", true}, {"caf\xc3\xa9", true},
      {"\xff\xfe", false}, {"ab\xc3", false},       {"x\xef\xbf\xbdy", false},  // U+FFFD itself
      {"\xed\xa0\x80", false},                                                  // a surrogate
  };
  for (const auto& c : cases) {
    // The extra parentheses stop the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ((rsfmarker::Marker{0, c.key}.Check()), c.want) << testing::PrintToString(c.key);
  }
}

TEST(BucketEntryTest, DecodesTheServiceReplyAndOmitsEmptyOptionalKeys) {
  tblmgr::BucketEntry e;
  // The reply holds a key named "unknown", which lenient decoding has to skip without an error.
  ASSERT_EQ(base::json::DecodeLenient(
                R"({"id":"i","tbl":"pics","itbl":1234567,"phy":"p","uid":7,"zone":"z0","region":"tv-east-1",)"
                R"("share_users":[{"uid":9,"tbl":"t","perm":2}],"bindings":[{"tbl":"b","region":"r"}],)"
                R"("lcc_mode":"new_lcc_v1","private":1,"unknown":true})",
                e),
            nullptr);
  EXPECT_EQ(e.Tbl, "pics");
  EXPECT_EQ(e.Itbl, 1234567u);
  EXPECT_EQ(e.Region, "tv-east-1");
  ASSERT_EQ(e.ShareUsers.size(), 1u);
  EXPECT_EQ(e.ShareUsers[0].Perm, tblmgr::RW);
  EXPECT_TRUE(e.LccMode.Valid());
  EXPECT_FALSE(tblmgr::LccMode{"new_lcc"}.Valid());
  EXPECT_EQ(e.Private, 1);

  std::string js = base::json::Encode(tblmgr::BucketEntry{});
  // The quotes are part of the search text, so a name cannot match inside a longer key.
  for (const char* omitted : {"product", "bindings", "lcc_mode", "systags", "type", "state", "fop_enable",
                              "multiregion_enabled", "not_allow_access_by_tbl"}) {
    EXPECT_EQ(js.find(std::string("\"") + omitted + "\""), std::string::npos) << omitted;
  }
  // These keys stay even when empty, zero or false. The value is searched for too, so a null list
  // would not do.
  for (const char* kept : {"\"share_users\":[]", "\"private\":0", "\"allow_nullkey\":false", "\"phy\":\"\""}) {
    EXPECT_NE(js.find(kept), std::string::npos) << kept;
  }
}

TEST(StatEntryTest, FirstFiveKeysAlwaysWritten) {
  // Only Parts is set, so the five keys before it must show their empty or zero values.
  rs::Entry e;
  e.Parts = {4, 5};
  EXPECT_EQ(base::json::Encode(e), R"({"hash":"","fsize":0,"putTime":0,"mimeType":"","endUser":"","parts":[4,5]})");
  EXPECT_EQ(errors::HttpCodeOf(rs::ENoSuchBucket()), std::make_pair(631, std::string("no such bucket")));
  EXPECT_NE(rs::ErrEntryExists(), rs::EEntryExists());
  EXPECT_EQ(rs::QuoteEscape(R"(a"b\c)"), R"(a\"b\\c)");
}

}  // namespace
}  // namespace vamu
