#include "vamuimport/url/escape.h"

#include <gtest/gtest.h>

namespace vamu::url {
namespace {

TEST(EscapeEx, EachModeEscapesItsOwnReservedBytes) {
  const std::string reserved = "$&+,/:;=?@";
  struct Case {
    Encoding mode;
    std::string in, want;
  };
  const Case cases[] = {
      {EncodePath, "a/b c?d.txt", "a/b%20c%3Fd.txt"},
      {EncodePath, "caf\xC3\xA9", "caf%C3%A9"},
      {EncodePath, reserved, "$&+,/:;=%3F@"},
      {EncodePath, "a/../b/./c~_-", "a/../b/./c~_-"},
      {EncodePath, "100%#x\x01\x7f\xff", "100%25%23x%01%7F%FF"},
      {EncodeQueryComponent, "a b/c", "a+b%2Fc"},
      {EncodeQueryComponent, reserved, "%24%26%2B%2C%2F%3A%3B%3D%3F%40"},
      {EncodeUserPassword, reserved + " ", "$&+,%2F%3A;=?%40%20"},
      {EncodeFragment, reserved + " ", reserved + "%20"},
      {EncodePathSegment, reserved, "$&+%2C%2F:%3B=%3F@"},
      {static_cast<Encoding>(9), reserved + " ", "%24%26%2B%2C%2F%3A%3B%3D%3F%40%20"},
      {EncodePath, "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeEx(c.in, c.mode), c.want) << c.mode << " " << c.in;
}

TEST(EscapeEx, TextWithNothingToEscapeIsHandedBackWithoutACopy) {
  std::string key(200, 'k');
  const char* buffer = key.data();
  std::string out = EscapeEx(std::move(key), EncodePath);
  EXPECT_EQ(out, std::string(200, 'k'));
  EXPECT_EQ(out.data(), buffer);
}

}  // namespace
}  // namespace vamu::url
