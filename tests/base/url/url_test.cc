#include "base/url/url.h"

#include <gtest/gtest.h>

namespace vamu::base::url {
namespace {

TEST(UrlTest, ParseKeepsThePathAndQueryAsWritten) {
  auto [u, err] = Parse("HTTP://us%40er:pa%20ss@Host.Example:8080/a%2Fb/c?x=1&y=%20#fr%20ag");
  ASSERT_EQ(err, nullptr) << ErrText(err);
  EXPECT_EQ(u.scheme, "http");
  ASSERT_TRUE(u.user.has_value());
  EXPECT_EQ(u.user->username, "us@er");
  EXPECT_EQ(u.user->password, "pa ss");
  EXPECT_EQ(u.host, "Host.Example:8080");
  EXPECT_EQ(u.Hostname(), "Host.Example");
  EXPECT_EQ(u.Port(), "8080");
  EXPECT_EQ(u.path, "/a/b/c");
  EXPECT_EQ(u.EscapedPath(), "/a%2Fb/c");
  EXPECT_EQ(u.rawQuery, "x=1&y=%20");
  EXPECT_EQ(u.fragment, "fr ag");
  EXPECT_EQ(u.RequestURI(), "/a%2Fb/c?x=1&y=%20");
  EXPECT_EQ(u.String(), "http://us%40er:pa%20ss@Host.Example:8080/a%2Fb/c?x=1&y=%20#fr%20ag");
  EXPECT_EQ(u.Redacted(), "http://us%40er:xxxxx@Host.Example:8080/a%2Fb/c?x=1&y=%20#fr%20ag");
}

TEST(UrlTest, ParseTable) {
  struct Case {
    const char* raw;
    const char* host;
    const char* hostname;
    const char* port;
    const char* requestURI;
    const char* string;
  };
  const Case cases[] = {
      {"http://[::1]:80/x", "[::1]:80", "::1", "80", "/x", "http://[::1]:80/x"},
      {"https://h", "h", "h", "", "/", "https://h"},
      {"http://h/a/../b/./c", "h", "h", "", "/a/../b/./c", "http://h/a/../b/./c"},
      {"http://h/?", "h", "h", "", "/?", "http://h/?"},
      {"http://h/sp%20ace+plus", "h", "h", "", "/sp%20ace+plus", "http://h/sp%20ace+plus"},
      {"/only/path?q=1", "", "", "", "/only/path?q=1", "/only/path?q=1"},
      {"mailto:someone@example", "", "", "", "someone@example", "mailto:someone@example"},
  };
  for (const auto& c : cases) {
    auto [u, err] = Parse(c.raw);
    ASSERT_EQ(err, nullptr) << c.raw << ": " << ErrText(err);
    EXPECT_EQ(u.host, c.host) << c.raw;
    EXPECT_EQ(u.Hostname(), c.hostname) << c.raw;
    EXPECT_EQ(u.Port(), c.port) << c.raw;
    EXPECT_EQ(u.RequestURI(), c.requestURI) << c.raw;
    EXPECT_EQ(u.String(), c.string) << c.raw;
  }
}

TEST(UrlTest, ParseErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h:port/", "parse \"http://h:port/\": invalid port \":port\" after host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/%4", "parse \"http://h/%4\": invalid URL escape \"%4\""},
      {"http://h/a\x01", "parse \"http://h/a\\x01\": invalid control character in URL"},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
  };
  for (const auto& [raw, text] : cases) {
    auto [u, err] = Parse(raw);
    ASSERT_NE(err, nullptr) << raw;
    EXPECT_EQ(ErrText(err), text);
    auto* ue = As<UrlError>(err);
    ASSERT_NE(ue, nullptr);
    EXPECT_EQ(ue->op(), "parse");
  }
  EXPECT_NE(ParseRequestURI("relative/path").err, nullptr);
  EXPECT_EQ(ParseRequestURI("/ok?x").value.rawQuery, "x");
}

TEST(UrlTest, ResolveReferenceFollowsRfc3986) {
  auto base = Parse("http://a/b/c/d;p?q").value;
  const std::pair<const char*, const char*> cases[] = {
      {"g", "http://a/b/c/g"},           {"./g", "http://a/b/c/g"},     {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},              {"//g", "http://g"},           {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},       {"#s", "http://a/b/c/d;p?q#s"}, {"../g", "http://a/b/g"},
      {"../../g", "http://a/g"},         {"../../../g", "http://a/g"},  {"..", "http://a/b/"},
      {"", "http://a/b/c/d;p?q"},        {"https://x/y", "https://x/y"},
  };
  for (const auto& [ref, want] : cases) {
    EXPECT_EQ(base.ResolveReference(Parse(ref).value).String(), want) << ref;
  }
}

TEST(UrlTest, EscapingAndFormValues) {
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(EscapePath("/a b/c?"), "/a%20b/c%3F");
  EXPECT_EQ(QueryUnescape("a+b%26").value, "a b&");
  EXPECT_EQ(PathUnescape("a+b").value, "a+b");

  Values v;
  v.Add("b", "2");
  v.Add("a", "x y");
  v.Add("a", "&");
  EXPECT_EQ(v.Encode(), "a=x+y&a=%26&b=2");
  EXPECT_EQ(v.Get("a"), "x y");
  v.Set("a", "1");
  EXPECT_EQ(v.Encode(), "a=1&b=2");

  auto [parsed, err] = ParseQuery("a=1&b=%zz&c=3&c=&d");
  EXPECT_NE(err, nullptr);  // the bad pair is reported, the good ones kept
  EXPECT_EQ(parsed.Get("a"), "1");
  EXPECT_FALSE(parsed.Has("b"));
  ASSERT_NE(parsed.Find("c"), nullptr);
  EXPECT_EQ(*parsed.Find("c"), (std::vector<std::string>{"3", ""}));
  EXPECT_TRUE(parsed.Has("d"));
}

}  // namespace
}  // namespace vamu::base::url

namespace vamu::base::url {
namespace {

TEST(LoggableUrlTest, DropsQueryPasswordAndFragment) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"http://h/a/b.txt", "http://h/a/b.txt"},
      {"http://h/a?Signature=abc&Expires=1#f", "http://h/a"},
      {"https://user:pw@h:8080/k?token=t", "https://user:xxxxx@h:8080/k"},
      {"http://us er:p%zz@h/x?sig=1", "http://h/x"},
      {"h t\ntp://x?sig=1", "h t\ntp://x"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoggableUrl(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vamu::base::url
