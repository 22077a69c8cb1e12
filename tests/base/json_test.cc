#include "base/json.h"

#include <gtest/gtest.h>

namespace vamu::base::json {
namespace {

struct Inner {
  std::string a;
  int64_t n = 0;
};
inline auto JsonFields(const Inner*) {
  return std::make_tuple(F("a", &Inner::a), F("n", &Inner::n, kOmitEmpty));
}

struct Outer {
  Inner in;
  std::string name;
  bool flag = false;
  std::vector<std::string> list;
  std::map<std::string, int> counts;
  std::optional<Inner> ptr;
  double ratio = 0;
};
inline auto JsonFields(const Outer*) {
  return std::make_tuple(Embed(&Outer::in), F("name", &Outer::name), F("flag", &Outer::flag, kOmitEmpty),
                         F("list", &Outer::list, kOmitEmpty), F("counts", &Outer::counts, kOmitEmpty),
                         F("ptr", &Outer::ptr, kOmitEmpty), F("ratio", &Outer::ratio, kOmitEmpty));
}

TEST(JsonTest, EncodeOrderOmitAndEscapes) {
  Outer o;
  o.in.a = "<x&y>";
  o.name = "bad\xff\n";
  o.counts = {{"b", 2}, {"a", 1}};
  EXPECT_EQ(Encode(o), R"({"a":"\u003cx\u0026y\u003e","name":"bad\ufffd\n","counts":{"a":1,"b":2}})");
  o.in.n = 5;
  o.flag = true;
  o.ptr = Inner{"p", 0};
  o.ratio = 0.5;
  EXPECT_EQ(Encode(o), R"({"a":"\u003cx\u0026y\u003e","n":5,"name":"bad\ufffd\n","flag":true,"counts":{"a":1,"b":2},"ptr":{"a":"p"},"ratio":0.5})");
}

TEST(JsonTest, DecodeRoundTripAndRules) {
  Outer o;
  ASSERT_EQ(DecodeStrict(R"({"a":"x","n":3,"name":"nm","flag":true,"list":["p","q"],"counts":{"z":9},"ptr":{"a":"in"},"ratio":2})", o), nullptr);
  EXPECT_EQ(o.in.a, "x");
  EXPECT_EQ(o.in.n, 3);
  EXPECT_EQ(o.list, (std::vector<std::string>{"p", "q"}));
  ASSERT_TRUE(o.ptr);
  EXPECT_EQ(o.ptr->a, "in");
  EXPECT_EQ(o.ratio, 2);

  struct Case {
    const char* text;
    const char* err;  // empty: accepted
  } cases[] = {
      {R"({"nope":1})", "json: unknown field \"nope\""},
      {R"({"name":5})", "json: cannot unmarshal number into field name of type string"},
      {R"({"n":1.5})", "json: cannot unmarshal number into field n of type int64"},
      {R"({"ptr":{"zz":"secret"}})", "json: unknown field \"ptr.zz\""},
      {R"({"NAME":"x"})", ""},
      {R"(null)", ""},
      {R"({"name":null})", ""},
      {R"({"name":"a"} {)", "invalid character at line 1, column 14"},
      {"", "unexpected end of JSON input"},
      {"{\"name\":", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    Outer x;
    Error err = DecodeStrict(c.text, x);
    EXPECT_EQ(ErrText(err), c.err[0] ? c.err : "<nil>") << c.text;
  }
  Outer lenient;
  EXPECT_EQ(DecodeLenient(R"({"nope":1,"name":"k"})", lenient), nullptr);
  EXPECT_EQ(lenient.name, "k");
}

TEST(JsonTest, ParseDuplicatesAndFirstValue) {
  ParseOptions o{true, true};
  EXPECT_EQ(ErrText(Parse(R"({"a":{"b":1,"b":2}})", o).err), "Duplicate a/b");
  EXPECT_EQ(ErrText(Parse(R"({"a":[{"x":1},{"y":1,"y":2}]})", o).err), "Duplicate a/1/y");
  EXPECT_EQ(Parse(R"({"a":{"b":1},"c":{"b":2}})", o).err, nullptr);
  EXPECT_EQ(Parse(R"({"a":1} {"a":1,"a":2})", o).err, nullptr);
  auto bad = Parse("\"k\xff\"");
  ASSERT_EQ(bad.err, nullptr);
  EXPECT_EQ(bad.value.s, "k\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vamu::base::json
