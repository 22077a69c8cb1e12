/*
 * Takes a configuration file from disk to a parsed JSON value and supplies the checks run on the
 * decoded record. The loading templates call ReadConfFile, then ParseConf, which strips comments
 * line by line before parsing; after decoding, validation calls the header checks and words a
 * failure through ValidationError.
 */
#include "foundation/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vamu::config {

std::string trimCommentsLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  int quotes = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == '"')) {
      out += c;
      out += line[++i];
      continue;
    }
    if (c == '"') ++quotes;
    if (quotes % 2 == 0) {
      if (c == '#') break;
      if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') break;
    }
    out += c;
  }
  return out;
}

std::string trimComments(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  size_t start = 0;
  for (;;) {
    size_t end = data.find(NL, start);
    out += trimCommentsLine(data.substr(start, end == std::string_view::npos ? data.npos : end - start));
    if (end == std::string_view::npos) break;
    // Kept even when the whole line was a comment, so line numbers in the text still match the
    // file.
    out += NL;
    start = end + 1;
  }
  return out;
}

base::Result<std::string> ReadConfFile(const std::string& name) {
  base::Error err;
  std::string data;
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = base::PathErr("open", name, errno);
  } else {
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = base::PathErr("read", name, errno);
        break;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  if (err) {
    log::Error("Load conf failed:", err);
    return err;
  }
  return data;
}

base::Result<base::json::Value> ParseConf(std::string_view data) {
  std::string text = trimComments(data);
  base::Error err;
  // A file of nothing but comments and blanks ends here as ErrEOF(), without reaching the parser.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    err = base::ErrEOF();
  } else {
    auto parsed = base::json::Parse(text, {.firstValueOnly = true, .refuseDuplicates = true});
    if (!parsed.err) return std::move(parsed.value);
    err = parsed.err;
  }
  log::Error("Cannot parse config: ", err);
  return err;
}

bool ValidHeaderName(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c >= 127) return false;
    bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view text) {
  // Unsigned, because bytes from 128 up would be negative in a signed char and fail the test below
  // 32; here they pass, as does an empty value, while CR and LF are refused.
  for (unsigned char c : text) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

base::Error ValidationError(std::string_view field, std::string_view rule) {
  return base::NewError(fmt::format("Key: '{}' Error:Field validation for '{}' failed on the '{}' tag",
                                    field, field, rule));
}

}  // namespace vamu::config
