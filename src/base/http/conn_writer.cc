/*
 * Collects one reply's status, headers and small body, then sends them through the socket and
 * streams what follows. Commit is the turning point: before it the reply can still be replaced,
 * and in it the framing of the body is chosen for good. Finish ends the body after the handler
 * returns, and Settle then reports the outcome, so it belongs after Finish, when a write error
 * would be known. The first write failure is kept in err_ and stops later writes.
 */
#include "base/http/conn_writer.h"

#include <cerrno>
#include <charconv>
#include <ctime>
#include <vector>

#include "base/http/errors.h"

namespace vamu::base::http::internal {

namespace {

constexpr size_t kReplyBuffer = 4 * 1024;  // a reply this small goes out in one piece

std::string HttpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}


}  // namespace

ConnWriter::ConnWriter(Socket& sock, const Request& req, bool keepAlive, std::function<void(std::string_view)> log)
    : sock_(sock), ctx_(req.ctx), isHead_(req.method == "HEAD"), http10_(req.proto == "HTTP/1.0"),
      closeAfter_(!keepAlive), log_(std::move(log)) {}

void ConnWriter::WriteHeader(int code) {
  // The first status wins; an implicit 200 from Write or Flush counts as the first too.
  if (wroteHeader_) return;
  if (code < 200 || code > 999) {
    log_("http: unsupported WriteHeader code " + std::to_string(code));
    code = 500;
  }
  wroteHeader_ = true;
  status_ = code;
  std::string cl = header_.Get("Content-Length");
  if (!cl.empty()) {
    int64_t v = -1;
    // The whole value must be a non-negative number: "12" is taken, while "12x" or "-1" is dropped
    // and the length is then worked out as if none had been declared.
    auto [ptr, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && ptr == cl.data() + cl.size() && v >= 0) {
      declared_ = v;
    } else {
      header_.Del("Content-Length");
    }
  }
}
IoResult ConnWriter::Write(std::span<const char> data) {
  if (!wroteHeader_) WriteHeader(200);
  if (err_) return {0, err_};
  if (!BodyAllowed()) return {0, NewError("http: request method or response status code does not allow body")};
  // An excess write is refused whole: with 10 declared and 8 written, 3 more bytes send nothing
  // and leave written_ at 8, so a later write of 2 still fits.
  if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
    return {0, NewError("http: wrote more than the declared Content-Length")};
  }
  written_ += static_cast<int64_t>(data.size());
  // HEAD bytes are counted but never kept, so that Finish can still state the length a GET would
  // have had.
  if (isHead_ || data.empty()) return {data.size(), nullptr};
  if (!committed_) {
    // The limit is on the sum: after 4000 buffered bytes, 96 more still fit, while 97 commit the
    // reply and go out along with the buffered ones.
    if (buf_.size() + data.size() <= kReplyBuffer) {
      buf_.append(data.data(), data.size());
      return {data.size(), nullptr};
    }
    if (Error e = Commit(false, data)) return {0, e};
    return {data.size(), nullptr};
  }
  if (Error e = SendBody(data)) return {0, e};
  return {data.size(), nullptr};
}
Error ConnWriter::Flush() {
  if (!wroteHeader_) WriteHeader(200);
  if (err_) return err_;
  if (!committed_) return Commit(false, {});
  return nullptr;
}
void ConnWriter::Finish() {
  if (!wroteHeader_) WriteHeader(200);
  if (err_) return;
  if (!committed_) {
    Commit(true, {});
  } else if (chunked_) {
    if (int e = sock_.WriteAll("0\r\n\r\n")) Fail(e);
  }
  // The client still expects the missing bytes and would take the next reply for them, so the
  // connection cannot be reused.
  if (declared_ >= 0 && written_ < declared_ && !isHead_) closeAfter_ = true;
}
bool ConnWriter::Reset500() { return Replace(500, "Internal Server Error"); }
bool ConnWriter::Replace(int code, std::string_view text) {
  if (committed_) return false;
  header_ = Header();
  buf_.clear();
  written_ = 0;
  declared_ = -1;
  // WriteHeader ignores a second call, so this must be cleared before the new code is set.
  wroteHeader_ = false;
  closeAfter_ = true;
  header_.Set("Content-Type", "text/plain; charset=utf-8");
  WriteHeader(code);
  WriteString(text);
  return true;
}
void ConnWriter::Settle(Error lost) {
  // The caller's reason comes first, then a failed write, and only then a body that fell short.
  if (!lost) lost = err_;
  if (!lost && declared_ >= 0 && written_ < declared_ && !isHead_) {
    lost = NewError("http: the reply ended before its declared Content-Length");
  }
  // Moved out first, so a callback that registers another does not disturb the loop, and a second
  // Settle finds nothing to run.
  auto callbacks = std::move(onWritten_);
  onWritten_.clear();
  for (auto& done : callbacks) done(lost);
}
Error ConnWriter::Commit(bool final, std::span<const char> extra) {
  // Set before anything is sent: even if the write fails, part of the head may be out, and Replace
  // must refuse.
  committed_ = true;
  bool bodyAllowed = BodyAllowed();
  if (header_.Get("Connection").find("close") != std::string::npos) closeAfter_ = true;
  header_.Del("Transfer-Encoding");
  if (!bodyAllowed) {
    if (status_ == 204) header_.Del("Content-Length");
  } else if (declared_ >= 0) {
    // as declared
  } else if (final && !(isHead_ && written_ == 0)) {
    header_.Set("Content-Length", std::to_string(written_));
  } else if (isHead_) {
    // no length known, no body sent
  } else if (!http10_) {
    chunked_ = true;
    header_.Set("Transfer-Encoding", "chunked");
  } else {
    closeAfter_ = true;  // the end of the connection marks the end of the body
  }
  if (closeAfter_) {
    header_.Set("Connection", "close");
  } else if (http10_) {
    // HTTP/1.0 closes by default, so keeping the connection has to be said.
    header_.Set("Connection", "keep-alive");
  }
  if (!header_.Has("Date")) header_.Set("Date", HttpDate());

  std::string head = "HTTP/1.1 " + std::to_string(status_);
  std::string_view reason = ReasonPhrase(status_);
  head += ' ';
  head += reason;
  head += "\r\n";
  for (const auto& [name, values] : header_) {
    if (!ValidHeaderName(name)) continue;
    for (const auto& v : values) {
      head += name;
      head += ": ";
      // Line breaks in a value would start a new header line or end the head, so they become
      // spaces.
      for (char c : v) head += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
      head += "\r\n";
    }
  }
  head += "\r\n";

  std::string pending = std::move(buf_);
  buf_.clear();
  std::vector<iovec> v;
  v.push_back({head.data(), head.size()});
  // The vectors point into these strings and into pending, so all of them must outlive WriteAll.
  std::string size1, size2;
  auto addBody = [&](std::span<const char> d, std::string& sizeLine) {
    // An empty piece must be skipped, because a chunk of size 0 would end the body.
    if (d.empty() || isHead_ || !bodyAllowed) return;
    if (chunked_) {
      sizeLine = fmt::format("{:x}\r\n", d.size());
      v.push_back({sizeLine.data(), sizeLine.size()});
    }
    v.push_back({const_cast<char*>(d.data()), d.size()});
    if (chunked_) v.push_back({const_cast<char*>("\r\n"), 2});
  };
  addBody(std::span<const char>(pending.data(), pending.size()), size1);
  addBody(extra, size2);
  if (int e = sock_.WriteAll(v.data(), static_cast<int>(v.size()))) return Fail(e);
  return nullptr;
}
Error ConnWriter::SendBody(std::span<const char> d) {
  if (chunked_) {
    // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
    std::string sizeLine = fmt::format("{:x}\r\n", d.size());
    iovec v[3] = {{sizeLine.data(), sizeLine.size()},
                  {const_cast<char*>(d.data()), d.size()},
                  {const_cast<char*>("\r\n"), 2}};
    if (int e = sock_.WriteAll(v, 3)) return Fail(e);
    return nullptr;
  }
  iovec v{const_cast<char*>(d.data()), d.size()};
  if (int e = sock_.WriteAll(&v, 1)) return Fail(e);
  return nullptr;
}
Error ConnWriter::Fail(int e) {
  Error cause = e == ETIMEDOUT ? ErrIOTimeout() : Errno(e);
  err_ = std::make_shared<NetError>("write", "tcp", "", cause, e == ETIMEDOUT);
  // An unknown part of the reply may have gone out, so nothing more can be framed on this
  // connection.
  closeAfter_ = true;
  return err_;
}
}  // namespace vamu::base::http::internal
