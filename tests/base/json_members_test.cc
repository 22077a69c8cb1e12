#include "base/json_members.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace vamu::base::json {
namespace {

TEST(JsonMembersTest, SplitsAnObjectIntoKeysAndValueTexts) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;
  };
  for (const Case& c : {
           Case{"{}", {}},
           Case{" null ", {}},
           Case{"\xEF\xBB\xBF { } trailing words are not read", {}},
           Case{R"({"a":1,"b" : [1,{"c":"}]"}] , "c\u00e9":{"x":"a\"},{"}})",
                {{"a", "1"}, {"b", R"([1,{"c":"}]"}])"}, {"c\xC3\xA9", R"({"x":"a\"},{"})"}}},
           Case{"{\n\"k\":\n\"v\\\\\"\n}", {{"k", R"("v\\")"}}},
           Case{R"({"a":1,"a":2})", {{"a", "1"}, {"a", "2"}}},
       }) {
    auto [members, err] = ObjectMembers(c.text, 10);
    ASSERT_EQ(err, nullptr) << c.text << ": " << ErrText(err);
    ASSERT_EQ(members.size(), c.want.size()) << c.text;
    for (size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(members[i].key, c.want[i].first) << c.text;
      EXPECT_EQ(members[i].value, c.want[i].second) << c.text;
    }
  }
}

TEST(JsonMembersTest, FaultsAndTheMemberLimit) {
  struct Case {
    std::string text;
    std::string err;
  };
  for (const Case& c : {
           Case{"", "unexpected end of JSON input"},
           Case{"[1]", "json: cannot unmarshal array into value of type object"},
           Case{"\"s\"", "json: cannot unmarshal string into value of type object"},
           Case{"-1", "json: cannot unmarshal number into value of type object"},
           Case{"true", "json: cannot unmarshal bool into value of type object"},
           Case{"x", "invalid character at line 1, column 1"},
           Case{R"({"a":1,})", "invalid character at line 1, column 8"},
           Case{R"({"a" 1})", "invalid character at line 1, column 6"},
           Case{R"({"a":})", "invalid character at line 1, column 6"},
           Case{R"({"a":1])", "invalid character at line 1, column 7"},
           Case{R"({a:1})", "invalid character at line 1, column 2"},
           Case{R"({"a":"1})", "unexpected end of JSON input"},
           Case{R"({"a":{"b":1})", "unexpected end of JSON input"},
           Case{R"({"a\x":1})", "invalid character at line 1, column 2"},
       }) {
    EXPECT_EQ(ErrText(ObjectMembers(c.text, 10).err), c.err) << c.text;
  }
  // The limit is met at the member after the last one allowed, before the rest is read (here a
  // fault).
  std::string three = R"({"1":{},"2":{},"3":{})";
  EXPECT_EQ(ObjectMembers(three + "}", 3).value.size(), 3u);
  EXPECT_EQ(ErrText(ObjectMembers(three + R"(,"4":{} broken)", 3).err), "json: more than 3 members");
  // Values are only scanned: their faults are found by the parse of their text.
  auto [members, err] = ObjectMembers(R"({"a":[1,,2],"b":tru})", 10);
  ASSERT_EQ(err, nullptr);
  EXPECT_NE(Parse(members[0].value).err, nullptr);
  EXPECT_NE(Parse(members[1].value).err, nullptr);
}

}  // namespace
}  // namespace vamu::base::json
