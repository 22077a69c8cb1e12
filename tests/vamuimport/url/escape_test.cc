/*
 * Checks percent-escaping through tables of inputs and exact outputs. One table runs EscapeEx over
 * its modes, which differ in the reserved bytes they let through and in how they write a blank;
 * the other runs EscapePathKeepEscapes, which leaves escapes already in the text alone. A separate
 * test pins down that a string needing no change keeps its buffer.
 */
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
  // The mode cast from 9 is none of the named ones used here: it escapes every reserved byte as
  // the query mode does, but writes a blank as %20 and not as "+".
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
  // 200 bytes are too long for a string's inline storage, so the text lives on the heap and a move
  // keeps its address; a short key would change address even when moved.
  std::string key(200, 'k');
  const char* buffer = key.data();
  std::string out = EscapeEx(std::move(key), EncodePath);
  EXPECT_EQ(out, std::string(200, 'k'));
  EXPECT_EQ(out.data(), buffer);
}

// The escapes of EncodePath, but a "%" that starts "%XX" is taken for an escape and kept.
TEST(EscapePathKeepEscapes, EscapesWhatAPathCannotHoldAndKeepsWellFormedEscapes) {
  struct Case {
    std::string in, want;
  };
  // In "%%41" the first "%" is followed by "%4", not two hex digits, and becomes %25; the second
  // starts %41 and is kept, giving "%25%41".
  const Case cases[] = {
      {"#/  lead and trail   1118", "%23/%20%20lead%20and%20trail%20%20%201118"},
      {"a?b#c/d e", "a%3Fb%23c/d%20e"},
      {"dir/file.txt", "dir/file.txt"},
      {"$&+,:;=@~_-.", "$&+,:;=@~_-."},
      {"a/../b/./c", "a/../b/./c"},
      {"caf\xC3\xA9\x01\x7f\xff", "caf%C3%A9%01%7F%FF"},
      {"a%20b", "a%20b"},             // written escaped: sent as it is
      {"%2f%2F%aB%00", "%2f%2F%aB%00"},  // either case, any byte
      {"100%", "100%25"},             // no digits after it
      {"50%off", "50%25off"},
      {"%4", "%254"},
      {"%G1%1G", "%25G1%251G"},
      {"%%41", "%25%41"},
      {"a%20b c", "a%20b%20c"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapePathKeepEscapes(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vamu::url
