/*
 * Exercises reading JSON text into Value trees or straight into records, and writing both back. A
 * record takes part through a JsonFields overload, whose tuple names its members; the order of
 * that tuple sets the order of the output and decides which field a key finds. Parse and Writer
 * work on Value trees, Encode and Marshal write records, and the two Decode functions fill them.
 * Errors are mostly compared as text through ErrText, so their wording and column numbers are
 * fixed here too.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vamu::base::json {
namespace {

struct Inner {
  std::string a;
  int64_t n = 0;
};
// With kOmitEmpty a zero n is left out: Inner{"p", 0} is written as {"a":"p"}.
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
// Embed puts the members of in straight into the outer object, ahead of name, so the text has the
// keys a and n but no key for in itself.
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
  // Each text gets a fresh Outer, so no case sees fields set by an earlier one. Columns count from
  // 1: in {"name":"a"} { the object fills 1 to 12, the blank is 13, and the second brace is
  // refused at 14.
  for (const auto& c : cases) {
    Outer x;
    Error err = DecodeStrict(c.text, x);
    EXPECT_EQ(ErrText(err), c.err[0] ? c.err : "<nil>") << c.text;
  }
  Outer lenient;
  EXPECT_EQ(DecodeLenient(R"({"nope":1,"name":"k"})", lenient), nullptr);
  EXPECT_EQ(lenient.name, "k");
}

// A record whose names meet: "a" both in the embedded record and its own, "Nm" and "nm" apart
// only by case.
struct Shadow {
  Inner in;
  std::string a;
  std::string upper;
  std::string lower;
};
inline auto JsonFields(const Shadow*) {
  return std::make_tuple(Embed(&Shadow::in), F("a", &Shadow::a), F("Nm", &Shadow::upper), F("nm", &Shadow::lower));
}

TEST(JsonTest, KeysFindTheFirstFieldDeclaredExactFirstThenIgnoringCase) {
  Shadow s;
  // Keys out of declaration order; "NM" and "N" match only ignoring case; a repeated key's last
  // value stays.
  ASSERT_EQ(DecodeStrict(R"({"n":1,"a":"x","nm":"l","Nm":"u","NM":"f","N":4,"a":"y"})", s), nullptr);
  // The embedded record comes first in the tuple, so both "a" values go to in.a and s.a stays
  // empty. "NM" has no exact match and takes Nm, the first that fits ignoring case, replacing "u"
  // with "f"; "N" likewise replaces the 1 in in.n with 4.
  EXPECT_EQ(s.in.a, "y");
  EXPECT_EQ(s.in.n, 4);
  EXPECT_EQ(s.a, "");
  EXPECT_EQ(s.upper, "f");
  EXPECT_EQ(s.lower, "l");
  EXPECT_EQ(ErrText(DecodeStrict(R"({"a":"x","nm":"l","b":1})", s)), "json: unknown field \"b\"");
}

TEST(JsonTest, ParsedNumbersAndStrings) {
  using K = Value::Kind;
  struct Case {
    std::string text;
    K kind;
    std::string want;  // the integer, or the string value, or a double's text
  };
  // Integers take the narrowest fitting kind: kInt up to 2^63-1, kUint up to 2^64-1, and kDouble
  // beyond that or below -2^63. The escaped string is built with its length, 9 bytes, because it
  // ends in a NUL. The three bytes of a surrogate encoded as UTF-8 each become one replacement
  // character, and a leading byte order mark is skipped.
  for (const Case& c : {
           Case{"-0", K::kInt, "0"},
           Case{"9223372036854775807", K::kInt, "9223372036854775807"},
           Case{"-9223372036854775808", K::kInt, "-9223372036854775808"},
           Case{"18446744073709551615", K::kUint, "18446744073709551615"},
           Case{"18446744073709551616", K::kDouble, "18446744073709551616"},
           Case{"-9223372036854775809", K::kDouble, "-9223372036854775809"},
           Case{" 1.5e2 ", K::kDouble, "1.5e2"},
           Case{"1e-400", K::kDouble, "1e-400"},
           Case{R"("\u00e9\ud83d\ude00\/\t\u0000")", K::kString, std::string("\xC3\xA9\xF0\x9F\x98\x80/\t\0", 9)},
           Case{"\"caf\xC3\xA9\"", K::kString, "caf\xC3\xA9"},
           Case{"\"\xED\xA0\x80\"", K::kString, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
           Case{"\xEF\xBB\xBF\"bom\"", K::kString, "bom"},
       }) {
    auto [v, err] = Parse(c.text);
    ASSERT_EQ(err, nullptr) << c.text;
    EXPECT_EQ(v.kind, c.kind) << c.text;
    // A double is compared through v.s, which keeps the number as it was spelled, without the
    // blanks around it. That is how 2^64 and 1e-400 can be checked with no rounding.
    switch (c.kind) {
      case K::kInt: EXPECT_EQ(std::to_string(v.i), c.want) << c.text; break;
      case K::kUint: EXPECT_EQ(std::to_string(v.u), c.want) << c.text; break;
      default: EXPECT_EQ(v.s, c.want) << c.text;
    }
  }
  // 1e400 is too large for a double and fails, whereas 1e-400 above is merely too small and is
  // accepted.
  for (const char* bad : {"1e400", "01", "1.", "[1,]", "{\"a\" 1}", "\"\x01\"", "tru"}) {
    EXPECT_NE(Parse(bad).err, nullptr) << bad;
  }
  // The value ends after the 0, since a number may not go on after a leading zero; the 1 left over
  // is then not looked at.
  EXPECT_EQ(Parse("01", ParseOptions{.firstValueOnly = true}).value.i, 0);
  // A NUL byte is a character like any other, not the end of the text.
  using namespace std::string_literals;
  // The s suffix keeps the bytes after a NUL; a plain C string would be cut there and hide what is
  // tested.
  for (const std::string& nul : {"7\0x"s, "{}\0"s, "[1\0]"s, "\"a\0\""s, "\0{}"s}) {
    EXPECT_NE(Parse(nul).err, nullptr) << nul;
  }
  EXPECT_EQ(ErrText(Parse("{\"a\":1}\0junk"s).err), "invalid character at line 1, column 8");
  EXPECT_EQ(Parse("7\0x"s, ParseOptions{.firstValueOnly = true}).value.i, 7);
}

TEST(JsonTest, ParseDuplicatesAndFirstValue) {
  // Both flags are on: repeated keys are refused and reading ends after the first value. The
  // fourth text passes because its repeated "a" lies in the second object. A name used in two
  // different objects is no duplicate.
  ParseOptions o{true, true};
  EXPECT_EQ(ErrText(Parse(R"({"a":{"b":1,"b":2}})", o).err), "Duplicate a/b");
  EXPECT_EQ(ErrText(Parse(R"({"a":[{"x":1},{"y":1,"y":2}]})", o).err), "Duplicate a/1/y");
  EXPECT_EQ(Parse(R"({"a":{"b":1},"c":{"b":2}})", o).err, nullptr);
  EXPECT_EQ(Parse(R"({"a":1} {"a":1,"a":2})", o).err, nullptr);
  auto bad = Parse("\"k\xff\"");
  ASSERT_EQ(bad.err, nullptr);
  EXPECT_EQ(bad.value.s, "k\xEF\xBF\xBD");
}

// An array nested n levels deep, as text.
std::string Nested(size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// An array nested n levels deep, built in memory (as no parse would allow).
Value DeepValue(size_t n) {
  Value root;
  // cur follows the newest, innermost item. Each items vector gets one element only, so it never
  // grows again and the pointer stays valid. The last item keeps its default kind, which is
  // written as null, so n arrays surround one null.
  Value* cur = &root;
  for (size_t i = 0; i < n; ++i) {
    cur->kind = Value::Kind::kArray;
    cur = &cur->items.emplace_back();
  }
  return root;
}

TEST(JsonTest, NestingIsLimitedAndDeepValuesAreSafe) {
  const std::string tooDeep = "json: nested deeper than 512 levels";
  EXPECT_EQ(Parse(Nested(kMaxDepth)).err, nullptr);
  EXPECT_EQ(ErrText(Parse(Nested(kMaxDepth + 1)).err), tooDeep);
  std::string objects;
  for (int i = 0; i < 300000; ++i) objects += "{\"a\":";
  // Through every reader: plain parse, the lenient and the strict decoders.
  Outer x;
  // The depth is far beyond the limit, so a reader recursing once per level before checking would
  // risk its stack. The third text nests an array where ptr wants an object, and the depth error
  // must still be the one reported.
  for (const std::string& text : {Nested(300000), objects + "1" + std::string(300000, '}'),
                                  "{\"name\":\"k\",\"ptr\":" + Nested(300000) + "}"}) {
    EXPECT_EQ(ErrText(Parse(text).err), tooDeep);
    EXPECT_EQ(ErrText(DecodeLenient(text, x)), tooDeep);
    EXPECT_EQ(ErrText(DecodeStrict(text, x)), tooDeep);
  }
  // A value built deeper than any parse allows is written and destroyed without recursion.
  {
    Value deep = DeepValue(300000);
    Writer w;
    w.WriteValue(deep);
    EXPECT_EQ(w.str(), std::string(300000, '[') + "null" + std::string(300000, ']'));
    // Covers moving a deep tree, assigning to the value moved from, and destroying two deep trees
    // at the end of the block.
    Value moved = std::move(deep);
    deep = DeepValue(300000);
  }
  Writer w;
  auto [v, err] = Parse(R"({"a":[1,{"b":[]},"x"],"c":{}})");
  ASSERT_EQ(err, nullptr);
  w.WriteValue(v);
  EXPECT_EQ(w.str(), R"({"a":[1,{"b":[]},"x"],"c":{}})");
}

TEST(JsonTest, NonFiniteNumbersFailMarshal) {
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    Outer o;
    o.ratio = d;
    // The two writers differ here: Marshal returns an error for a number JSON cannot express,
    // while Encode has no error to return and writes null.
    auto [text, err] = Marshal(o);
    EXPECT_NE(err, nullptr) << d;
    EXPECT_EQ(ErrText(Marshal(d).err).rfind("json: unsupported value: ", 0), 0u);
    EXPECT_EQ(Encode(d), "null");
  }
  EXPECT_EQ(ErrText(Marshal(std::vector<double>{1, std::numeric_limits<double>::infinity()}).err),
            "json: unsupported value: +Inf");
  Outer finite;
  finite.in = {"a", 1};
  finite.name = "n";
  auto ok = Marshal(finite);
  ASSERT_EQ(ok.err, nullptr);
  EXPECT_EQ(ok.value, Encode(finite));
}

TEST(JsonTest, LoneSurrogateEscapesAreReplacementCharacters) {
  struct Case {
    const char* text;
    const char* want;  // the string value
  };
  for (const Case& c : {
           Case{R"("\ud800")", "\xEF\xBF\xBD"},
           Case{R"("a\uDC00b")", "a\xEF\xBF\xBD" "b"},
           Case{R"("\ud800\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
           Case{R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
           Case{R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // a pair stays one character
           Case{R"("\\ud800")", "\\ud800"},                 // an escaped backslash, no escape
       }) {
    auto [v, err] = Parse(c.text);
    ASSERT_EQ(err, nullptr) << c.text;
    EXPECT_EQ(v.s, c.want) << c.text;
  }
  // In a key, and beside invalid UTF-8.
  auto [obj, err] = Parse("{\"k\\udfff\":\"\xff\\ud800\"}");
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(obj.members.size(), 1u);
  EXPECT_EQ(obj.members[0].first, "k\xEF\xBF\xBD");
  EXPECT_EQ(obj.members[0].second.s, "\xEF\xBF\xBD\xEF\xBF\xBD");
  // Other faults still fail where they are.
  EXPECT_EQ(ErrText(Parse(R"(["\ud800", x])").err), "invalid character at line 1, column 12");
}

TEST(JsonTest, NegativeZeroReadsBackAsTheDoubleItWas) {
  // -0.0 written as "-0" read back as the integer 0, and was written "0" the next time.
  for (const char* text : {"-0.0", "-77e-727", "[-0.0,{\"a\":-0e5}]"}) {
    auto [v, err] = Parse(text);
    ASSERT_EQ(err, nullptr) << text;
    Writer w;
    w.WriteValue(v);
    auto again = Parse(w.str());
    ASSERT_EQ(again.err, nullptr) << w.str();
    Writer w2;
    w2.WriteValue(again.value);
    EXPECT_EQ(w2.str(), w.str()) << text;
  }
  EXPECT_EQ(Encode(-0.0), "-0.0");
  EXPECT_EQ(Encode(0.0), "0");
  std::vector<double> back;
  ASSERT_EQ(DecodeStrict(Encode(std::vector<double>{-0.0}), back), nullptr);
  ASSERT_EQ(back.size(), 1u);
  // The sign bit is tested because -0.0 == 0.0 holds, so a plain comparison would miss a lost
  // sign.
  EXPECT_TRUE(std::signbit(back[0]));
  EXPECT_EQ(Parse("-0").value.kind, Value::Kind::kInt);  // an integer in the text stays one
}

TEST(JsonTest, ValueLimitStopsTheParseOnBothPaths) {
  // The count takes in containers but not keys: the outer array, 1, 2, 3, the object and its 4. A
  // limit of 6 therefore passes and 5 fails.
  const std::string flat = "[1,2,3,{\"a\":4}]";  // six values
  // The direct parser, and the careful one (taken for duplicate checks and for numbers beyond 64
  // bits).
  for (const std::string& text : {flat, std::string("[1,2,3,{\"a\":18446744073709551616}]")}) {
    for (bool careful : {false, true}) {
      ParseOptions o{.refuseDuplicates = careful, .maxValues = 6};
      EXPECT_EQ(Parse(text, o).err, nullptr) << text << careful;
      o.maxValues = 5;
      EXPECT_EQ(ErrText(Parse(text, o).err), "json: more than 5 values") << text << careful;
    }
  }
  // Nothing past the limit is built: a long array fails at once under a small limit.
  std::string many = "[";
  for (int i = 0; i < 200000; ++i) many += "{},";
  // The array holds 200001 empty objects, which makes 200002 values with the array itself; the
  // default options must let that many through.
  many += "{}]";
  EXPECT_EQ(ErrText(Parse(many, {.maxValues = 1000}).err), "json: more than 1000 values");
  EXPECT_EQ(Parse(many).err, nullptr);
}

}  // namespace
}  // namespace vamu::base::json
