/*
 * Turns a reply into the caller's value or an ErrorInfo and always drains and closes its body.
 * CtxCallRetWithDecoder is the common path: it lets the decoder read the body first, and
 * ResponseError may read it afterwards for the server's message. The body is a one-pass stream, so
 * the release has to come last.
 */
#include "rpc/rpc/decode.h"

#include <vector>

#include "foundation/httputil/reply.h"

namespace vamu::rpc {

namespace json = base::json;
namespace http = base::http;

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Error Ret::DecodeJson(std::string_view text) const {
  // Without a target this succeeds without looking at the text, so malformed JSON goes unnoticed.
  if (!p_) return nullptr;
  auto v = json::Parse(text, json::ParseOptions{.firstValueOnly = true});
  if (v.err) return v.err;
  return json_(v.value, p_);
}

Error JsonDecoder::Decode(base::Reader& body, const Ret& ret) const {
  auto text = base::ReadAllAtMost(body, kMaxJsonReplyBytes);
  if (text.err) return text.err;
  // A body of blanks alone, such as "\r\n", counts as empty and gives ErrEOF instead of a parse
  // error.
  if (TrimBlanks(text.value).empty()) return base::ErrEOF();
  return ret.DecodeJson(text.value);
}

const JsonDecoder& DefaultJsonDecoder() {
  static const JsonDecoder d;
  return d;
}

void DiscardAndClose(base::ReadCloser& body) {
  std::vector<char> buf(32 * 1024);
  for (;;) {
    auto r = body.Read(buf);
    // The end of the body and a read failure both end the loop; the failure is not reported.
    if (r.err) break;
  }
  body.Close();
}

Error CtxCallRetWithDecoder(const base::Context&, Ret ret, http::Response& resp, const Decoder& decoder) {
  // The destructor runs after the return value has been made, so ResponseError can still read the
  // body.
  struct Release {
    http::Response& r;
    ~Release() {
      if (r.body) DiscardAndClose(*r.body);
    }
  } release{resp};

  int code = resp.statusCode;
  if (code / 100 == 2) {
    if (ret && resp.contentLength != 0 && resp.body) {
      if (Error err = decoder.Decode(*resp.body, ret)) return err;
    }
    // A 201 has its body decoded into ret, yet still ends in ResponseError with Code 201.
    if (code == 200 || code == 204) return nullptr;
  }
  return ResponseError(resp);
}

Error CtxCallRet(const base::Context& ctx, Ret ret, http::Response& resp) {
  return CtxCallRetWithDecoder(ctx, ret, resp, DefaultJsonDecoder());
}

Error CallRet(const xlog::LoggerPtr& xl, Ret ret, http::Response& resp) {
  return CtxCallRet(xlog::NewContextFrom(xl), ret, resp);
}

ErrorInfoPtr ResponseError(http::Response& resp) {
  auto e = std::make_shared<ErrorInfo>();
  e->Reqid = resp.header.Get("X-Reqid");
  if (const auto* logs = resp.header.Values("X-Log")) e->Details = *logs;
  e->Code = resp.statusCode;
  if (resp.statusCode >= 300 && resp.contentLength != 0 && resp.body) {
    std::string ct = resp.header.Get("Content-Type");
    // "application/json; charset=utf-8" is cut to "application/json"; without a ";" find gives
    // npos and substr keeps the whole value.
    std::string_view mediaType = TrimBlanks(std::string_view(ct).substr(0, ct.find(';')));
    if (mediaType == "application/json") {
      httputil::ErrorRet ret;
      // A body that does not decode leaves the message and code empty.
      (void)DefaultJsonDecoder().Decode(*resp.body, Ret(&ret));
      e->Err = std::move(ret.Error);
      e->ErrCode = std::move(ret.ErrorCode);
    }
  }
  return e;
}

}  // namespace vamu::rpc
