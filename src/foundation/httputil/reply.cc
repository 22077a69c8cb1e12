/*
 * Builds each reply from a status, a content type and a finished body and sends it through
 * WriteBody, except for 204 and 304, which go out by WriteHeader alone. Error and ReplyErr both
 * end in ReplyError, which settles the request id, logs the detail and then picks the shape of the
 * body. Headers are changed only before WriteBody or WriteHeader, because later changes would not
 * reach the client.
 */
#include "foundation/httputil/reply.h"

#include <cstdint>

#include "base/http/header.h"
#include "base/text.h"
#include "foundation/errors/errors.h"
#include "foundation/httputil/httputil.h"
#include "foundation/log/log.h"
#include "foundation/xlog/xlog.h"

namespace vamu::httputil {

namespace {

void WriteBody(base::http::ResponseWriter& w, int code, std::string_view contentType, std::string_view body) {
  // Both headers must be set before WriteHeader, and the length counts bytes, not characters.
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.header().Set("Content-Type", std::string(contentType));
  w.WriteHeader(code);
  if (!body.empty()) w.WriteString(body);
}

// Length of the valid UTF-8 sequence at s[i] that is allowed in XML text, or 0.
size_t XmlRune(std::string_view s, size_t i) {
  uint32_t r = 0;
  size_t len = base::DecodeRune(s, i, &r);
  if (len == 0 || r == 0xFFFE || r == 0xFFFF) return 0;
  // Of the control characters below 0x20, XML 1.0 allows only tab, newline and carriage return.
  if (r < 0x20 && r != '\t' && r != '\n' && r != '\r') return 0;
  return len;
}

// Text content escaped for XML; characters XML cannot hold become U+FFFD.
void XmlText(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = XmlRune(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips just the one byte, so decoding starts again at the next: "a", 0x01, "b" gives "a",
      // U+FFFD, "b".
      ++i;
      continue;
    }
    switch (s[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      // A bare carriage return would reach the reader as a newline, since XML parsers normalise
      // line ends; the reference keeps it.
      case '\r': out += "&#xD;"; break;
      default: out.append(s, i, n);
    }
    i += n;
  }
}

void XmlElement(std::string& out, std::string_view name, std::string_view text) {
  out += '<';
  out += name;
  out += '>';
  XmlText(out, text);
  out += "</";
  out += name;
  out += '>';
}

// The detail on one line: every newline becomes a tab, a backslash and a tab.
std::string OneLine(std::string_view detail) {
  std::string s;
  s.reserve(detail.size());
  for (char c : detail) {
    if (c == '\n') {
      s += "\t\\\t";
    } else {
      s += c;
    }
  }
  return s;
}

}  // namespace

std::string EncodeXml(const S3ErrorResponse& r) {
  std::string out = "<Error>";
  XmlElement(out, "Code", r.ErrorCode);
  XmlElement(out, "Message", r.Message);
  XmlElement(out, "RequestId", r.RequestId);
  out += "</Error>";
  return out;
}

void ReplyJsonBody(base::http::ResponseWriter& w, int code, std::string_view body) {
  WriteBody(w, code, "application/json", body);
}

void ReplyError(base::http::ResponseWriter& w, int code, std::string_view errorCode, std::string_view message,
                std::string_view detail, std::string_view contentType, const base::SourceLocation& loc) {
  std::string reqId = w.header().Get("X-Reqid");
  if (reqId.empty()) {
    // A generated id is also put in the response headers, so the client's reply, the log line and
    // RequestId in the alternative body all name the same request.
    reqId = xlog::GenReqId();
    w.header().Set("X-Reqid", reqId);
  }
  log::Std().Output(xlog::LogReqId(reqId), log::Lwarn, loc, OneLine(detail));

  if (std::string p = w.header().Get(ReplyProtocolHeader); !p.empty()) {
    S3ErrorResponse r{errorCode.empty() ? "ErrorOccurred" : std::string(errorCode), std::string(message), reqId};
    // p is a copy and outlives the deletion, which has to come before WriteBody sends the headers.
    w.header().Del(ReplyProtocolHeader);
    if (p == "application/xml") return WriteBody(w, code, "application/xml", EncodeXml(r));
    return WriteBody(w, code, "application/json", base::json::Encode(r));
  }
  std::string body = base::json::Encode(ErrorRet{std::string(message), std::string(errorCode)});
  WriteBody(w, code, contentType.empty() ? std::string_view("application/json") : contentType, body);
}

void Error(base::http::ResponseWriter& w, const base::Error& err, base::SourceLocation loc) {
  std::string detail = errors::Detail(err);
  auto [code, message] = errors::HttpCodeOf(err);
  ReplyError(w, code, DetectErrorCode(err), message, detail, "", loc);
}

void ReplyErr(base::http::ResponseWriter& w, int code, std::string_view err, base::SourceLocation loc) {
  ReplyError(w, code, "", err, err, "", loc);
}

void ReplyWithCode(base::http::ResponseWriter& w, int code, base::SourceLocation loc) {
  // 416 returns before the error path, so it writes no warn line and sets no request id.
  if (code == 416) return WriteBody(w, code, "application/json", "");
  if (code >= 400) {
    std::string_view phrase = base::http::StatusText(code);
    std::string msg = phrase.empty() ? "E" + std::to_string(code) : std::string(phrase);
    return ReplyErr(w, code, msg, loc);
  }
  // HTTP allows no body with these two statuses, so they must not reach the "{}" below.
  if (code == 204 || code == 304) return w.WriteHeader(code);
  ReplyJsonBody(w, code, "{}");
}

}  // namespace vamu::httputil
