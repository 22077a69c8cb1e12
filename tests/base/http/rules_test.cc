// Header maps, the router's pattern rules and the proxy choice: rules without a network.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/http/header.h"
#include "base/http/proxy.h"
#include "base/http/request.h"
#include "base/http/router.h"

namespace vamu::base::http {
namespace {

TEST(HeaderTest, NamesAreCanonicalAndLookUpsIgnoreCase) {
  // The first letter and each letter after a hyphen become upper case and the rest lower, so
  // "X-LOG" gives "X-Log". A name with a space in it comes back unchanged.
  const std::pair<const char*, const char*> names[] = {
      {"x-reqid", "X-Reqid"}, {"content-md5", "Content-Md5"}, {"X-LOG", "X-Log"},
      {"www-authenticate", "Www-Authenticate"}, {"with space", "with space"}, {"", ""},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;

  Header h;
  h.Add("x-log", "a");
  h.Add("X-Log", "b");
  h.Set("content-type", "text/plain");
  // Get gives the first value added under a name, while Values points to the whole list in the
  // order added. The pointer is null-checked with ASSERT because the next line dereferences it.
  EXPECT_EQ(h.Get("X-LOG"), "a");
  ASSERT_NE(h.Values("x-log"), nullptr);
  EXPECT_EQ(*h.Values("x-log"), (std::vector<std::string>{"a", "b"}));
  // Content-Type was set after X-Log yet comes first, so iteration does not follow insertion
  // order.
  EXPECT_EQ(h.begin()->first, "Content-Type");
  h.Set("X-Log", "c");
  EXPECT_EQ(*h.Values("x-log"), (std::vector<std::string>{"c"}));
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.size(), 1u);

  // A tab may stand inside a value, but CR LF would end the header line and let the value start
  // another one.
  EXPECT_TRUE(ValidHeaderValue("a b\tc"));
  EXPECT_FALSE(ValidHeaderValue("a\r\nb"));
  EXPECT_FALSE(ValidHeaderName("a b"));
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(612), "");
}

TEST(RouterTest, PatternRules) {
  ServeMux mux;
  for (const char* p : {"/acquire", "/api/", "/api/v1/", "/"}) {
    EXPECT_EQ(mux.HandleFunc(p, [](ResponseWriter&, Request&) {}), nullptr) << p;
  }
  // A pattern ending in a slash takes every path below it, any other only the exact path, and the
  // longest match wins: "/api/v1/workerInfo" fits "/", "/api/" and "/api/v1/" and goes to the
  // last. "/api" lacks the slash, so it falls to "/".
  const std::pair<const char*, const char*> cases[] = {
      {"/acquire", "/acquire"},     {"/acquire/x", "/"},           {"/acquirex", "/"},
      {"/api", "/"},                {"/api/", "/api/"},            {"/api/x/y", "/api/"},
      {"/api/v1/workerInfo", "/api/v1/"}, {"/other", "/"},
  };
  for (const auto& [path, pattern] : cases) EXPECT_EQ(mux.Match(path).second, pattern) << path;

  // Without a "/" pattern nothing catches the rest, and Match gives a null handler.
  ServeMux exactOnly;
  ASSERT_EQ(exactOnly.HandleFunc("/progress", [](ResponseWriter&, Request&) {}), nullptr);
  EXPECT_EQ(exactOnly.Match("/progress/").first, nullptr);
  EXPECT_EQ(exactOnly.Match("/").first, nullptr);

  // A refused registration is reported by the returned error: a pattern already taken, an empty
  // one, one without a leading slash, or a null handler.
  EXPECT_EQ(ErrText(mux.HandleFunc("/acquire", [](ResponseWriter&, Request&) {})),
            "http: multiple registrations for /acquire");
  EXPECT_NE(mux.HandleFunc("/api/", [](ResponseWriter&, Request&) {}), nullptr);
  EXPECT_NE(mux.HandleFunc("", [](ResponseWriter&, Request&) {}), nullptr);
  EXPECT_NE(mux.HandleFunc("acquire", [](ResponseWriter&, Request&) {}), nullptr);
  EXPECT_NE(mux.Handle("/nil", nullptr), nullptr);
}

TEST(ProxyTest, ChoiceByTargetAndNoProxy) {
  ProxyConfig pc;
  pc.httpProxy = "proxy.local:3128";
  pc.httpsProxy = "https://tls-proxy.local:443";
  // Spaces around entries are ignored. "example.com" covers itself and its subdomains but not
  // "notexample.com"; ".sub.test" covers subdomains only; an entry with a port needs that port.
  pc.noProxy = " example.com, .sub.test ,10.0.0.0/8, fixed.port:8080, 192.168.1.7";
  const std::pair<const char*, const char*> cases[] = {
      {"http://target.io/x", "http://proxy.local:3128"},
      {"https://target.io/x", "https://tls-proxy.local:443"},
      {"http://localhost:8080/", ""},
      {"http://127.0.0.1/", ""},
      {"http://[::1]:9/", ""},
      {"http://example.com/", ""},
      {"http://a.example.com/", ""},
      {"http://notexample.com/", "http://proxy.local:3128"},
      {"http://sub.test/", "http://proxy.local:3128"},
      {"http://x.sub.test/", ""},
      {"http://10.1.2.3/", ""},
      {"http://11.1.2.3/", "http://proxy.local:3128"},
      {"http://fixed.port:8080/", ""},
      {"http://fixed.port:9090/", "http://proxy.local:3128"},
      {"http://192.168.1.7/", ""},
  };
  for (const auto& [target, want] : cases) {
    auto [proxy, err] = pc.ProxyFor(url::Parse(target).value);
    ASSERT_EQ(err, nullptr) << target;
    EXPECT_EQ(proxy, want) << target;
  }
  pc.noProxy = "*";
  EXPECT_EQ(pc.ProxyFor(url::Parse("http://anything/").value).value, "");

  // No noProxy is set here, so the empty result comes from the cgi flag alone.
  ProxyConfig cgi;
  cgi.httpProxy = "proxy.local:3128";
  cgi.cgi = true;  // a client can set HTTP_PROXY through a request header
  EXPECT_EQ(cgi.ProxyFor(url::Parse("http://target.io/").value).value, "");

  // The unclosed bracket makes the proxy address unparsable. The error must not repeat the
  // password in it, since error texts end up in logs.
  ProxyConfig bad;
  bad.httpProxy = "http://user:secret@[bad";
  auto [p, err] = bad.ProxyFor(url::Parse("http://target.io/").value);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(ErrText(err).find("secret"), std::string::npos);
}

TEST(ProxyTest, EnvironmentUpperCaseFirst) {
  setenv("HTTP_PROXY", "upper:1", 1);
  setenv("http_proxy", "lower:2", 1);
  setenv("https_proxy", "lower:3", 1);
  // An inherited upper-case value would win over the lower-case one set above, so it is cleared
  // first.
  unsetenv("HTTPS_PROXY");
  setenv("no_proxy", "skip.me", 1);
  unsetenv("NO_PROXY");
  // Its presence marks a CGI process, and would turn on the flag expected false below.
  unsetenv("REQUEST_METHOD");
  ProxyConfig pc = ProxyConfig::FromEnvironment();
  EXPECT_EQ(pc.httpProxy, "upper:1");
  EXPECT_EQ(pc.httpsProxy, "lower:3");
  EXPECT_EQ(pc.noProxy, "skip.me");
  EXPECT_FALSE(pc.cgi);
}

}  // namespace
}  // namespace vamu::base::http
