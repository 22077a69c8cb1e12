/*
 * Checks the reading of an MD5 given as hexadecimal or Base64, directly or from a header field,
 * and the warning logged for text that is neither. The fixture points the standard logger at a
 * string for each test, so a test can tell an absent digest, which logs nothing, from a malformed
 * one, which logs a warning. Both come back as an empty optional, so the log is what sets them
 * apart.
 */
#include "storage/etag/hashcheck.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "foundation/log/log.h"

namespace vamu::hashcheck {
namespace {

class StringWriter : public base::Writer {
 public:
  base::IoResult Write(std::span<const char> data) override {
    text.append(data.data(), data.size());
    return {data.size(), nullptr};
  }
  std::string text;
};

class HashcheckTest : public ::testing::Test {
 protected:
  void SetUp() override { log::Std().SetOutput(&out_); }
  void TearDown() override { log::Std().SetOutput(&stderr_); }
  StringWriter out_;
  log::FdWriter stderr_{2};
};

// MD5("abc"), a published value.
constexpr const char* kAbcHex = "900150983cd24fb0d6963f7d28e17f72";

TEST_F(HashcheckTest, ParseMd5Forms) {
  struct Case {
    const char* text;
    std::optional<std::string> want;  // as hexadecimal
  } cases[] = {
      {"", std::nullopt},
      {kAbcHex, kAbcHex},
      {"900150983CD24FB0D6963F7D28E17F72", kAbcHex},
      {"kAFQmDzST7DWlj99KOF/cg==", kAbcHex},
      {"YWJj", "616263"},  // Base64 of any length is taken as it is
      {"zz", std::nullopt},
      {"900150983cd24fb0d6963f7d28e17fzz", std::nullopt},  // 32 characters, not hexadecimal
      {"kAFQmDzST7DWlj99KOF_cg==", std::nullopt},          // URL-safe alphabet
      {"kAFQmDzST7DWlj99KOF/cg", std::nullopt},            // padding missing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The captured log is emptied for each case, since a leftover warning would fail the next
    // quiet one.
    out_.text.clear();
    // Text of 32 characters is held to be hexadecimal: the case ending in "zz" would also pass as
    // Base64, yet yields nothing.
    auto got = ParseMd5("req-1", c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(base::Hex(*got), *c.want);
      EXPECT_EQ(out_.text, "");
    } else if (*c.text) {
      EXPECT_NE(out_.text.find("[req-1][WARN]"), std::string::npos) << out_.text;
      EXPECT_NE(out_.text.find(std::string("ParseMd5 failed \"") + c.text + "\""), std::string::npos)
          << out_.text;
    } else {
      EXPECT_EQ(out_.text, "");
    }
  }
}

TEST_F(HashcheckTest, LoggedTextCannotForgeALineNorFloodTheLog) {
  ParseMd5("", "x\n2024/01/01 00:00:00 [FATAL] forged");
  // The one line break allowed is the one ending the log entry.
  EXPECT_EQ(std::count(out_.text.begin(), out_.text.end(), '\n'), 1) << out_.text;
  out_.text.clear();
  // 1 MiB of text must leave a log entry under 4 KiB that still shows how the text began.
  ParseMd5("", std::string(1 << 20, '!'));
  EXPECT_NE(out_.text.find("ParseMd5 failed \"!!!"), std::string::npos) << out_.text.substr(0, 200);
  EXPECT_LT(out_.text.size(), size_t{4} << 10);
}

struct FakeHeader {
  std::map<std::string, std::string> fields;
  std::string Get(std::string_view name) const {
    auto it = fields.find(std::string(name));
    // A missing field reads as empty text, which counts as no digest.
    return it == fields.end() ? "" : it->second;
  }
};

TEST_F(HashcheckTest, ParseMd5FromHeader) {
  // A null pointer gives no type to deduce, so the template argument is spelled out.
  EXPECT_EQ(ParseMd5FromHeader<FakeHeader>("", nullptr), std::nullopt);
  FakeHeader none;
  EXPECT_EQ(ParseMd5FromHeader("", &none), std::nullopt);
  FakeHeader h{{{"Content-MD5", "kAFQmDzST7DWlj99KOF/cg=="}}};
  auto got = ParseMd5FromHeader("", &h);
  ASSERT_TRUE(got);
  EXPECT_EQ(base::Hex(*got), kAbcHex);
  EXPECT_EQ(out_.text, "");
}

TEST(ErrHashNotMatchTest, StatesItsStatus) {
  EXPECT_EQ(ErrHashNotMatch()->text(), "hash not match");
  EXPECT_EQ(ErrHashNotMatch()->HttpCode(), 406);
}

}  // namespace
}  // namespace vamu::hashcheck
