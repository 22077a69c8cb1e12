/*
 * Collects a request's form values for ParseForm and parses the tag options for the field binder.
 * ReadForms picks out form bodies by method and media type, has ReadBody drain the stream into
 * memory, then parses body and query into the two sets of Forms.
 */
#include "foundation/rpcsvc/formutil/formutil.h"

#include "base/http/header.h"
#include "base/io.h"

namespace vamu::formutil {

namespace {

// The media type of a Content-Type value, lower case, without its parameters.
std::string MediaType(std::string_view ct) {
  std::string_view t = ct.substr(0, ct.find(';'));
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  std::string out(t);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

base::Result<std::string> ReadBody(base::http::Request& req) {
  std::string body;
  if (!req.body) return base::NewError("missing form body");
  std::vector<char> buf(32 * 1024);
  for (;;) {
    auto [n, err] = req.body->Read(buf);
    // Appended before err is examined, so bytes that arrive together with EOF are kept. The size
    // check also comes before the EOF test: exactly 10485760 bytes pass, one more fails even on
    // the last read.
    body.append(buf.data(), n);
    if (static_cast<int64_t>(body.size()) > kMaxFormBody) return base::NewError("http: POST too large");
    if (err == base::ErrEOF()) break;
    if (err) return err;
  }
  return body;
}

}  // namespace

base::Result<Forms> ReadForms(base::http::Request& req) {
  Forms out;
  base::Error first;
  if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    if (MediaType(req.header.Get("Content-Type")) == "application/x-www-form-urlencoded") {
      auto [body, err] = ReadBody(req);
      if (err) return err;
      auto [vs, perr] = base::url::ParseQuery(body);
      // A parse error does not return yet: the query is still read, and the error goes back
      // together with the values gathered. The body's error wins over the query's.
      first = perr;
      out.post = std::move(vs);
    }
  }
  auto [query, qerr] = base::url::ParseQuery(req.url.rawQuery);
  if (!first) first = qerr;
  // Body values go in first, so a single-valued field prefers them: body a=1 with query a=2 gives
  // a the list 1, 2, and the binder takes 1.
  out.all = out.post;
  for (const auto& [k, vs] : query.map()) {
    for (const auto& v : vs) out.all.Add(k, v);
  }
  if (first) return base::Result<Forms>(std::move(out), first);
  return out;
}

base::Result<std::pair<std::string, tagParseOpts>> parseTag(std::string_view tag1) {
  auto [split, err] = rpcsvc::SplitTag(tag1);
  if (err) return err;
  std::pair<std::string, tagParseOpts> out{std::move(split.first), {}};
  for (const auto& opt : split.second) {
    if (opt == "has") {
      out.second.fhas = true;
    } else if (opt == "default") {
      out.second.fdefault = true;
    } else if (opt != "omitempty") {
      return base::NewError("Unknown tag option: " + opt);
    }
  }
  return out;
}

}  // namespace vamu::formutil
