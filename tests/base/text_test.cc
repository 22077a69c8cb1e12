#include "base/text.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace vamu::base {
namespace {

TEST(TextTest, Quote) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"q\"\\", R"("q\"\\")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(TextTest, LineAndPlainForms) {
  Error e = NewError("boom");
  std::vector<int> list{1, 2, 3};
  EXPECT_EQ(Line("a", 1, "b"), "a 1 b\n");
  EXPECT_EQ(Line(), "\n");
  EXPECT_EQ(Plain("a", 1), "a1");
  EXPECT_EQ(Plain(1, 2, "x", 3, 4), "1 2x3 4");
  EXPECT_EQ(Plain("a", "b"), "ab");
  EXPECT_EQ(Plain(e, list, true), "boom [1 2 3] true");
  EXPECT_EQ(Plain(Error()), "<nil>");
  std::map<std::string, std::vector<std::string>> headers{{"A", {"x"}}, {"B", {"y", "z"}}};
  EXPECT_EQ(ToText(headers), "map[A:[x] B:[y z]]");
  EXPECT_EQ(PlainWords(MakeWords("a", 1, 2, std::string("b"))), "a1 2b");
}

TEST(TextTest, CutTextAndLogCutStopAtCharacterBoundaries) {
  const std::string e = "\xC3\xA9";  // two bytes
  struct Case {
    std::string in;
    size_t max;
    std::string cut, logCut;
  } cases[] = {
      {"abcdef", 6, "abcdef", "abcdef"},  // whole at the bound
      {"abcdefg", 6, "abc...", "abcdef...(7 bytes)"},
      {"ab" + e + e, 5, "ab...", "ab" + e + "...(6 bytes)"},  // never half a character
      {e + e + e, 6, e + e + e, e + e + e},
      {e + e + e + "x", 6, e + "...", e + e + e + "...(7 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CutText(c.in, c.max), c.cut);
    EXPECT_EQ(LogCut(c.in, c.max), c.logCut);
  }
  EXPECT_EQ(LogCut(std::string(10 << 20, 'x')).size(), kLogTextBytes + std::string("...(10485760 bytes)").size());
}

TEST(TextTest, Base64AndHex) {
  struct Case {
    std::string data;
    B64 kind;
    std::string text;
  } cases[] = {
      {"", B64::kStd, ""},
      {"f", B64::kStd, "Zg=="},
      {"fo", B64::kStd, "Zm8="},
      {"foo", B64::kStd, "Zm9v"},
      {"\xfb\xff", B64::kStd, "+/8="},
      {"\xfb\xff", B64::kUrl, "-_8="},
      {"\xfb\xff", B64::kUrlRaw, "-_8"},
      {"f", B64::kStdRaw, "Zg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.data, c.kind), c.text);
    auto back = Base64Decode(c.text, c.kind);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.data);
  }
  for (auto bad : {"Zg", "Zg=", "Z===", "-_8=", "Zh=="}) EXPECT_FALSE(Base64Decode(bad, B64::kStd)) << bad;
  EXPECT_FALSE(Base64Decode("Zg==", B64::kStdRaw));
  EXPECT_EQ(Hex("\x01\xab"), "01ab");
  EXPECT_EQ(*HexDecode("01AB"), "\x01\xab");
  EXPECT_FALSE(HexDecode("0g"));
  EXPECT_FALSE(HexDecode("abc"));
}

}  // namespace
}  // namespace vamu::base
