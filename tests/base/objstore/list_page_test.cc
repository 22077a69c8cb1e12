#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/objstore/common.h"

namespace vamu::base::objstore {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::string Entry(const std::string& key) {
  return "<Contents><Key>" + key + "</Key><LastModified>2026-01-02T03:04:05.000Z</LastModified><Size>1</Size>"
         "</Contents>";
}

std::string Page(const std::string& head, const std::vector<std::string>& keys) {
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult>\n  <Name>b</Name>" + head +
                     "<IsTruncated>true</IsTruncated>\n";
  for (const auto& k : keys) body += "  " + Entry(k) + "\n";
  return body + "</ListBucketResult>";
}

std::vector<std::string> Keys(const ListPage& page) {
  std::vector<std::string> out;
  for (const auto& o : page.contents) out.push_back(o.key);
  return out;
}

// Keys, prefixes and markers of white space come back as sent, from a plain reply (a peer that
// ignores encoding-type) and from a URL-encoded one alike.
TEST(ListPage, KeysAndMarkersKeepTheirWhiteSpace) {
  const std::vector<std::string> want{" ", "\t", "\n", "  lead", "trail  ", " \t \n", "a\rb", "\x01" "ctl", "a+b"};
  struct Case {
    std::string name, head;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"plain",
       "<Prefix> </Prefix><Marker>\t</Marker><NextMarker>  </NextMarker>",
       {" ", "\t", "\n", "  lead", "trail  ", " \t \n", "a\rb", "\x01" "ctl", "a+b"}},
      {"url-encoded",
       "<Prefix>+</Prefix><Marker>%09</Marker><NextMarker>%20+</NextMarker><EncodingType>url</EncodingType>",
       {"+", "%09", "%0A", "++lead", "trail%20%20", "%20%09+%0A", "a%0Db", "%01ctl", "a%2Bb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [page, err] = ParseListPage(Page(c.head, c.keys));
    ASSERT_EQ(err, nullptr) << ErrText(err);
    EXPECT_THAT(Keys(page), ElementsAreArray(want));
    EXPECT_EQ(page.nextMarker, "  ");
    EXPECT_TRUE(page.isTruncated);
  }
  // Common prefixes are decoded like keys.
  auto [grouped, err] = ParseListPage(
      "<ListBucketResult><EncodingType>url</EncodingType><CommonPrefixes><Prefix>a%20b%2F</Prefix></CommonPrefixes>"
      "</ListBucketResult>");
  ASSERT_EQ(err, nullptr) << ErrText(err);
  EXPECT_THAT(grouped.commonPrefixes, ElementsAre("a b/"));
}

// A key, next marker or common prefix that does not decode fails the page: it cannot be listed
// rightly.
TEST(ListPage, AnEncodedFieldThatDoesNotDecodeFailsThePage) {
  const std::pair<std::string, std::string> cases[] = {
      {"<EncodingType>url</EncodingType><NextMarker>%zz</NextMarker>", "ok"},
      {"<EncodingType>url</EncodingType>", "bad%4"},
      {"<EncodingType>url</EncodingType><CommonPrefixes><Prefix>5%/</Prefix></CommonPrefixes>", "ok"},
  };
  for (const auto& [head, key] : cases) {
    SCOPED_TRACE(head + key);
    auto [page, err] = ParseListPage(Page(head, {key}));
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(ErrText(err), HasSubstr("URL-encoded"));
  }
}

// Some stores encode the keys but echo the request's marker and prefix as they were given: an echo
// that does not decode (a bare "%") never fails the page, and the fields that are read still decode.
TEST(ListPage, EchoedMarkerAndPrefixNeverFailThePage) {
  const std::string heads[] = {
      "<Prefix>100%</Prefix><Marker>100%.csv</Marker>",
      "<Prefix>%</Prefix><Marker>%zz</Marker>",
      "<Prefix>a%2</Prefix><Marker>%</Marker>",
  };
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    auto [page, err] = ParseListPage(Page(head + "<NextMarker>100%25.csv</NextMarker><EncodingType>url</EncodingType>",
                                          {"100%25+%281%29.csv", "100%25.csv"}));
    ASSERT_EQ(err, nullptr) << ErrText(err);
    EXPECT_THAT(Keys(page), ElementsAre("100% (1).csv", "100%.csv"));
    EXPECT_EQ(page.nextMarker, "100%.csv");
  }
}

}  // namespace
}  // namespace vamu::base::objstore
