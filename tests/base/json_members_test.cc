/*
 * Checks how ObjectMembers splits the text of a JSON object into decoded keys and raw value texts.
 * Fixed tables cover the results, the error texts and the member limit. A further table holds it
 * to Parse: since ObjectMembers only scans values, Walks parses each of them afterwards, and the
 * two together must accept what Parse accepts of the whole text.
 */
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
           Case{"\xEF\xBB\xBF { } \n", {}},
           Case{R"({"a":1,"b" : [1,{"c":"}]"}] , "c\u00e9":{"x":"a\"},{"}})",
                {{"a", "1"}, {"b", R"([1,{"c":"}]"}])"}, {"c\xC3\xA9", R"({"x":"a\"},{"})"}}},
           Case{"{\n\"k\":\n\"v\\\\\"\n}", {{"k", R"("v\\")"}}},
           Case{R"({"a":1,"a":2})", {{"a", "1"}, {"a", "2"}}},
       }) {
    auto [members, err] = ObjectMembers(c.text, 10);
    ASSERT_EQ(err, nullptr) << c.text << ": " << ErrText(err);
    // Stops here on a wrong count, as the loop below indexes want by the members found.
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
           // Columns count from 1 and name the offending character: in {"a":1,} the brace after
           // the comma is the eighth. A bad escape in a key is reported at the key's opening
           // quote, hence column 2 for {"a\x":1}.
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
  // Exactly as many members as the limit pass; three lacks its closing brace so that each check
  // can add its own ending.
  EXPECT_EQ(ObjectMembers(three + "}", 3).value.size(), 3u);
  EXPECT_EQ(ErrText(ObjectMembers(three + R"(,"4":{} broken)", 3).err), "json: more than 3 members");
  // Values are only scanned: their faults are found by the parse of their text.
  auto [members, err] = ObjectMembers(R"({"a":[1,,2],"b":tru})", 10);
  ASSERT_EQ(err, nullptr);
  EXPECT_NE(Parse(members[0].value).err, nullptr);
  EXPECT_NE(Parse(members[1].value).err, nullptr);
}

// Whether the walker takes text, every value parsed as a caller parses it.
bool Walks(std::string_view text) {
  // A text of more than 10 members would count as refused, so the cases must stay within that.
  auto [members, err] = ObjectMembers(text, 10);
  if (err) return false;
  for (const MemberText& m : members) {
    // Without this parse a value such as tru would pass, and the comparison with Parse would fail.
    if (Parse(m.value).err) return false;
  }
  return true;
}

// The walker refuses exactly what Parse refuses, whatever follows or precedes the object.
TEST(JsonMembersTest, RefusesWhatParseRefuses) {
  using namespace std::string_literals;
  const std::string v = R"({"index":7,"key":"k"})";
  // The object is a level itself, so nested(kMaxDepth - 1) is just deep enough to pass and
  // nested(kMaxDepth) is one too many.
  auto nested = [](size_t levels) { return "{\"a\":" + std::string(levels, '[') + std::string(levels, ']') + "}"; };
  struct Case {
    std::string name, text;
    bool ok;
  };
  // The s suffix keeps what follows a NUL; a plain literal would end there and the fault would
  // never reach the parser.
  for (const Case& c : {
           Case{"a report", R"({"7":)" + v + "}", true},
           Case{"white space around", " \t\r\n{ \"7\" :\n" + v + " ,\"8\":{} }\n ", true},
           Case{"empty object", "{}", true},
           Case{"null", " null ", true},
           Case{"nested values", R"({"a":{"b":[1,{"c":[]},"}"]},"d":[[]]})", true},
           Case{"escapes", R"({"a\"\\\/\b\f\n\r\t\u00e9":"\ud83d\ude00\"}{"})", true},
           Case{"UTF-8", "{\"caf\xC3\xA9\":\"\xF0\x9F\x98\x80\"}", true},
           Case{"byte-order mark at the start", "\xEF\xBB\xBF{\"7\":" + v + "}", true},
           Case{"the deepest nesting", nested(kMaxDepth - 1), true},
           Case{"NUL after a value", "{\"7\":" + v + "\0junk}"s, false},
           Case{"NUL after the object", "{\"7\":" + v + "}\0junk"s, false},
           Case{"NUL in a key", "{\"7\0\":{}}"s, false},
           Case{"NUL in white space", "{\"7\":\0{}}"s, false},
           Case{"byte-order mark before a value", "{\"7\":\xEF\xBB\xBF" + v + "}", false},
           Case{"byte-order mark after a value", "{\"7\":" + v + "\xEF\xBB\xBF}", false},
           Case{"trailing garbage", "{\"7\":" + v + "} junk", false},
           Case{"second object", "{\"7\":" + v + "}{\"8\":" + v + "}", false},
           Case{"after null", "null {}", false},
           Case{"after an empty object", "{}]", false},
           Case{"nested too deep", nested(kMaxDepth), false},
       }) {
    auto [whole, err] = Parse(c.text);
    // Parse takes any kind of value, so its result must also be an object or null to match what
    // ObjectMembers takes.
    EXPECT_EQ(!err && (whole.kind == Value::Kind::kObject || whole.isNull()), c.ok) << c.name;
    EXPECT_EQ(Walks(c.text), c.ok) << c.name;
  }
  // Worded as the parser words them.
  for (const std::string& text : {"{\"7\":{}} junk"s, "{\"7\":{}}\n{}"s, "null\0"s, nested(kMaxDepth)}) {
    // The nested text shows that the scan counts the outer object too: its value alone has only
    // kMaxDepth levels.
    EXPECT_EQ(ErrText(ObjectMembers(text, 10).err), ErrText(Parse(text).err));
  }
  // Pins the wording itself, which the comparison above would miss if both sides changed alike;
  // the j is the tenth character.
  EXPECT_EQ(ErrText(ObjectMembers("{\"7\":{}} junk", 10).err), "invalid character at line 1, column 10");
}

}  // namespace
}  // namespace vamu::base::json
