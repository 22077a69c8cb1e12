/*
 * Checks how configuration text becomes a struct: comments are stripped, the JSON is decoded, and
 * duplicate keys, unknown fields, wrong types and invalid values are refused with exact messages.
 * The small structs below serve as the target, and their JsonFields overloads tie JSON keys to
 * members and validation tags. One test feeds the stripper alone, one loads from strings, and the
 * last loads from a file on disk.
 */
#include "foundation/config/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

namespace vamu::config {
namespace {

struct Header {
  std::string name;
  std::string value;
};
inline auto JsonFields(const Header*) {
  using namespace base::json;
  return std::make_tuple(F("name", &Header::name, kKeep, "http_header_name"),
                         F("value", &Header::value, kKeep, "http_header_value"));
}

struct Auth {
  std::string user;
  std::string pass;
};
// The tag on pass applies only when auth itself is given: {"auth": {"user": "u"}} fails, while a
// text without auth loads.
inline auto JsonFields(const Auth*) {
  using namespace base::json;
  return std::make_tuple(F("user", &Auth::user), F("pass", &Auth::pass, kKeep, "required_with_parent"));
}

// Mixes scalars, a map, a list and a nested struct so that error paths of each shape can be
// checked, such as region_up_host_map/z0 and headers/1/name.
struct Conf {
  std::string bucket;
  int64_t size = 0;
  std::map<std::string, std::vector<std::string>> region_up_host_map;
  std::vector<Header> headers;
  Auth auth;
};
inline auto JsonFields(const Conf*) {
  using namespace base::json;
  return std::make_tuple(F("bucket", &Conf::bucket), F("size", &Conf::size),
                         F("region_up_host_map", &Conf::region_up_host_map), F("headers", &Conf::headers),
                         F("auth", &Conf::auth));
}

// A marker counts only outside quotes. An escaped quote keeps the string open, an escaped
// backslash before a quote does not, and an unclosed string runs to the end of the input. A
// carriage return goes with the comment, but the newline stays.
TEST(ConfigTest, TrimComments) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"("a": "x#y", # note)", R"("a": "x#y", )"},
      {R"("a": "x\"//y", // note)", R"("a": "x\"//y", )"},
      {R"("a": "x\\" # note)", R"("a": "x\\" )"},
      {R"("a": "b", "c # kept)", R"("a": "b", "c # kept)"},
      {"# all\n\"k\": 1 // c\r\n", "\n\"k\": 1 \n"},
      {"http://x", "http:"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimComments(c.in), c.out) << c.in;
  EXPECT_EQ(trimComments("a\nb\n\nc"), "a\nb\n\nc");
}

// Only the first JSON value is read: the second object in row two would fail on its type, yet the
// load succeeds.
TEST(ConfigTest, LoadData) {
  struct Case {
    const char* text;
    const char* err;  // "" for success
  } cases[] = {
      {"{\"bucket\": \"b\", # the bucket\n \"size\": 5 // bytes\n}", ""},
      {"{\"bucket\": \"b\"} {\"bucket\": 1}", ""},
      {"null", ""},
      {"", "EOF"},
      {"# only a comment\n", "EOF"},
      {"{\"bucket\": ", "unexpected end of JSON input"},
      {"{\"bucket\": \"a\", \"bucket\": \"b\"}", "Duplicate bucket"},
      {"{\"region_up_host_map\": {\"z0\": [], \"z0\": []}}", "Duplicate region_up_host_map/z0"},
      {"{\"headers\": [{\"name\": \"a\"}, {\"name\": \"b\", \"name\": \"c\"}]}", "Duplicate headers/1/name"},
      {"{\"headers\": [{\"name\": \"a\", \"value\": \"1\"}], \"auth\": {\"user\": \"u\", \"pass\": \"p\"}}", ""},
      {"{\"secret\": \"s3cr3t\"}", "json: unknown field \"secret\""},
      {"{\"size\": \"s3cr3t\"}", "json: cannot unmarshal string into field size of type int64"},
      {"{\"headers\": [{\"name\": \"bad name\"}]}",
       "validate failed: Key: 'headers[0].name' Error:Field validation for 'headers[0].name' failed on the 'http_header_name' tag"},
      {"{\"headers\": [{\"name\": \"n\", \"value\": \"a\\u0001\"}]}",
       "validate failed: Key: 'headers[0].value' Error:Field validation for 'headers[0].value' failed on the 'http_header_value' tag"},
      {"{\"auth\": {\"user\": \"u\"}}",
       "validate failed: Key: 'auth.pass' Error:Field validation for 'auth.pass' failed on the 'required_with_parent' tag"},
  };
  for (const auto& c : cases) {
    Conf conf;
    base::Error err = LoadDataWithoutDecrypt(conf, c.text);
    EXPECT_EQ(base::ErrText(err), c.err[0] ? c.err : "<nil>") << c.text;
    // Messages may name the key or the JSON type, but must not repeat the configured value.
    EXPECT_EQ(base::ErrText(err).find("s3cr3t"), std::string::npos);
  }
  Conf conf;
  ASSERT_EQ(LoadDataWithoutDecrypt(conf, "{\"bucket\": \"b\", # the bucket\n \"size\": 5}"), nullptr);
  EXPECT_EQ(conf.bucket, "b");
  EXPECT_EQ(conf.size, 5);
}

TEST(ConfigTest, LoadFile) {
  Conf conf;
  EXPECT_EQ(base::ErrText(LoadExWithoutDecrypt(conf, "/nonexistent/vamu.conf")),
            "open /nonexistent/vamu.conf: no such file or directory");
  std::string path = testing::TempDir() + "/config_test.conf";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // load.
  std::ofstream(path) << "{\"bucket\": \"from-file\"}\n";
  EXPECT_EQ(LoadExWithoutDecrypt(conf, path), nullptr);
  EXPECT_EQ(conf.bucket, "from-file");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace vamu::config
