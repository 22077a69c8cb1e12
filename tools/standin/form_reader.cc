/*
 * Cuts a multipart body into parts while holding only a window of it in buf_. Fill appends bytes
 * from the body, Read hands out the bytes before the next delimiter and removes them, and Next
 * drains what is left of a part through Read before it parses the headers that follow. inPart_
 * links the two: Read clears it on consuming a delimiter and then returns 0 until Next has parsed
 * new headers. Next must come before the first Read, which would otherwise return the preamble.
 */
#include "form_reader.h"

#include <cstring>
#include <optional>

#include "base/http/header.h"

namespace vamu::standin {

using base::Error;
using base::NewError;
using base::Result;

namespace {

constexpr size_t kFill = 64 * 1024;
constexpr size_t kMaxHeaders = 16 * 1024;

Error Malformed() { return NewError("malformed multipart form"); }

// The value of a parameter (name="value" or name=value) in a header value, or nullopt.
std::optional<std::string> Param(std::string_view v, std::string_view name) {
  size_t i = 0;
  while ((i = v.find(';', i)) != std::string_view::npos) {
    ++i;
    while (i < v.size() && v[i] == ' ') ++i;
    if (v.substr(i, name.size()) != name || i + name.size() >= v.size() || v[i + name.size()] != '=') continue;
    size_t j = i + name.size() + 1;
    if (j < v.size() && v[j] == '"') {
      std::string out;
      for (++j; j < v.size() && v[j] != '"'; ++j) {
        if (v[j] == '\\' && j + 1 < v.size()) ++j;
        out += v[j];
      }
      return out;
    }
    size_t end = v.find(';', j);
    return std::string(v.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j));
  }
  return std::nullopt;
}

}  // namespace

std::string FormBoundary(std::string_view contentType) {
  size_t semi = contentType.find(';');
  std::string_view type = contentType.substr(0, semi);
  if (!base::http::EqualFold(type, "multipart/form-data")) return "";
  auto b = Param(contentType, "boundary");
  if (!b || b->empty() || b->size() > 200) return "";
  return *b;
}

// buf_ starts with a CRLF the body never sent, because a first delimiter at the very start of the
// body has none before it and would not match delim_.
FormReader::FormReader(base::http::Request& r, std::string boundary)
    : r_(r), delim_("\r\n--" + boundary), buf_("\r\n"), inPart_(true) {}

Error FormReader::Fill() {
  if (eof_ || !r_.body) return Malformed();
  size_t old = buf_.size();
  buf_.resize(old + kFill);
  auto [n, err] = r_.body->Read(std::span<char>(buf_.data() + old, kFill));
  buf_.resize(old + n);
  // The last bytes may arrive together with the end of the body, so that read still succeeds. Only
  // the next Fill fails, which turns a body without its closing delimiter into a malformed form.
  if (err == base::ErrEOF()) {
    eof_ = true;
    return n > 0 ? nullptr : Malformed();
  }
  return err;
}

Result<size_t> FormReader::Read(char* out, size_t cap) {
  if (!inPart_) return size_t{0};
  for (;;) {
    size_t pos = buf_.find(delim_);
    // Without a full delimiter in sight, the last delim_.size() - 1 bytes stay back, as they may
    // be the start of one. With boundary "abc" the delimiter has 7 bytes, so a buffer of 10 gives
    // out 4. A cap of 0 would look like the part's end.
    size_t avail = pos != std::string::npos ? pos
                   : buf_.size() >= delim_.size() ? buf_.size() - (delim_.size() - 1)
                                                  : 0;
    if (pos == 0) {
      buf_.erase(0, delim_.size());
      inPart_ = false;
      return size_t{0};
    }
    if (avail > 0) {
      size_t n = std::min(avail, cap);
      std::memcpy(out, buf_.data(), n);
      buf_.erase(0, n);
      return n;
    }
    if (Error err = Fill()) return err;
  }
}

Result<std::string> FormReader::ReadAll(size_t limit) {
  std::string out;
  char tmp[4096];
  for (;;) {
    auto [n, err] = Read(tmp, sizeof tmp);
    if (err) return err;
    if (n == 0) return out;
    out.append(tmp, n);
    if (out.size() > limit) return NewError("form field too large");
  }
}

Result<bool> FormReader::Next(FormPartHeader* h) {
  if (done_) return false;
  // Skip the rest of the current part, or the preamble before the first delimiter.
  char tmp[4096];
  for (;;) {
    auto [n, err] = Read(tmp, sizeof tmp);
    if (err) return err;
    if (n == 0) break;
  }
  while (buf_.size() < 2)
    if (Error err = Fill()) return err;
  if (buf_.compare(0, 2, "--") == 0) {
    done_ = true;
    return false;
  }
  if (buf_.compare(0, 2, "\r\n") != 0) return Malformed();
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (buf_.size() > kMaxHeaders) return NewError("form part headers too large");
    if (Error err = Fill()) return err;
  }
  // The view points into buf_, so the fields of h must be copied out before the erase below. A
  // part without headers has end at 0 and gives an empty view.
  std::string_view headers(buf_.data() + 2, end - 2 + 2);  // each line ends with CRLF
  *h = FormPartHeader{};
  size_t i = 0;
  while (i < headers.size()) {
    size_t eol = headers.find("\r\n", i);
    std::string_view line = headers.substr(i, eol - i);
    i = eol + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Malformed();
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (base::http::EqualFold(name, "Content-Disposition")) {
      std::string v = "x;" + std::string(value.substr(value.find(';') == std::string_view::npos ? value.size()
                                                                                                 : value.find(';') + 1));
      h->name = Param(v, "name").value_or("");
      if (auto f = Param(v, "filename")) {
        h->filename = *f;
        h->isFile = true;
      }
    } else if (base::http::EqualFold(name, "Content-Type")) {
      h->contentType = std::string(value);
    }
  }
  buf_.erase(0, end + 4);
  inPart_ = true;
  return true;
}

}  // namespace vamu::standin
