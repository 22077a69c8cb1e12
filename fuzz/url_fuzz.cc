// URL parsing, the text form, escaping and form values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/url/url.h"
#include "fuzz_util.h"

using namespace vamu::base::url;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto u = Parse(in); !u.err) {
    const Url& v = u.value;
    std::string text = v.String();
    (void)v.RequestURI();
    (void)v.Redacted();
    (void)v.Hostname();
    (void)v.Port();
    (void)LoggableUrl(v);
    // The text form parses again, though not always to the same URL: a host whose escapes
    // decode to ":" or to bytes outside ASCII is written in another form.
    (void)Parse(text);
    // Resolving against a base, and a base against itself.
    auto base = Parse("http://user:pw@h.example:8080/a/b/c?q=1#f");
    (void)base.value.ResolveReference(v).String();
    (void)v.ResolveReference(v).String();
  }
  if (auto r = ParseRequestURI(in); !r.err) (void)r.value.RequestURI();
  (void)LoggableUrl(in);
  auto [vals, err] = ParseQuery(in);
  std::string enc = vals.Encode();
  // Encoding keeps every pair: what it writes parses back to the same values.
  auto back = ParseQuery(enc);
  VAMU_FUZZ_CHECK(!back.err);
  VAMU_FUZZ_CHECK(back.value.map() == vals.map());
  for (auto unescape : {QueryUnescape, PathUnescape}) (void)unescape(in);
  auto q = QueryUnescape(QueryEscape(in));
  VAMU_FUZZ_CHECK(!q.err && q.value == in);
  auto p = PathUnescape(PathEscape(in));
  VAMU_FUZZ_CHECK(!p.err && p.value == in);
  auto ep = PathUnescape(EscapePath(in));
  VAMU_FUZZ_CHECK(!ep.err && ep.value == in);
  return 0;
}
