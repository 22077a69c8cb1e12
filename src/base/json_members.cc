#include "base/json_members.h"

#include <fmt/format.h>

#include "base/json.h"

namespace vamu::base::json {

namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A scan over the text: finds where strings and values end without decoding them.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  void SkipSpace() {
    while (i_ < t_.size() && Space(t_[i_])) ++i_;
  }
  bool AtEnd() const { return i_ >= t_.size(); }
  char Peek() const { return t_[i_]; }
  size_t pos() const { return i_; }
  void Next() { ++i_; }
  bool StartsWith(std::string_view s) const { return t_.substr(i_).starts_with(s); }
  void Skip(size_t n) { i_ += n; }
  std::string_view Span(size_t from) const { return t_.substr(from, i_ - from); }

  // From an opening quote to just past its closing one; false when the text ends first.
  bool SkipString() {
    for (++i_; i_ < t_.size();) {
      const char c = t_[i_++];
      if (c == '"') return true;
      if (c == '\\') ++i_;
    }
    return false;
  }

  // From the first byte of a value to the comma or brace that ends it (at its own level); the
  // value's text without the white space after it. An empty span with *fault set when the text
  // ends first, or when the value nests more than maxDepth arrays and objects.
  std::string_view SkipValue(size_t maxDepth, Error* fault) {
    const size_t from = i_;
    size_t depth = 0;
    for (;;) {
      if (i_ >= t_.size()) {
        *fault = Fault();
        return {};
      }
      const char c = t_[i_];
      if (c == '"') {
        if (!SkipString()) {
          *fault = Fault();
          return {};
        }
        continue;
      }
      if (c == '{' || c == '[') {
        if (++depth > maxDepth) {
          *fault = NewError(fmt::format("json: nested deeper than {} levels", kMaxDepth));
          return {};
        }
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
      ++i_;
    }
    std::string_view v = Span(from);
    while (!v.empty() && Space(v.back())) v.remove_suffix(1);
    return v;
  }

  // Nil when nothing but white space is left, else the fault of what is.
  Error End() {
    SkipSpace();
    return AtEnd() ? nullptr : Fault();
  }

  // The error for the byte at the scan's position (or at), worded as the parser words it.
  Error Fault() const { return FaultAt(i_); }
  Error FaultAt(size_t at) const {
    if (at >= t_.size()) return NewError("unexpected end of JSON input");
    size_t line = 1, col = 1;
    for (size_t k = 0; k < at; ++k) {
      if (t_[k] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return NewError(fmt::format("invalid character at line {}, column {}", line, col));
  }

 private:
  std::string_view t_;
  size_t i_ = 0;
};

// The kind of value that starts with c, for the error of a text that is not an object.
const char* KindOf(char c) {
  switch (c) {
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    default: return (c == '-' || (c >= '0' && c <= '9')) ? "number" : nullptr;
  }
}

// Whether c may open a JSON value.
bool ValueStart(char c) { return c == '{' || c == 'n' || KindOf(c) != nullptr; }

}  // namespace

Result<std::vector<MemberText>> ObjectMembers(std::string_view text, size_t maxMembers) {
  Scanner s(text);
  if (s.StartsWith("\xEF\xBB\xBF")) s.Skip(3);  // the parser reads past a byte-order mark at the start
  s.SkipSpace();
  std::vector<MemberText> out;
  // The value is complete: nothing but white space may follow it.
  auto done = [&s, &out]() -> Result<std::vector<MemberText>> {
    if (Error err = s.End()) return err;
    return std::move(out);
  };
  if (s.AtEnd()) return s.Fault();
  if (s.StartsWith("null")) {
    s.Skip(4);
    return done();
  }
  if (s.Peek() != '{') {
    if (const char* kind = KindOf(s.Peek())) {
      return NewError(fmt::format("json: cannot unmarshal {} into value of type object", kind));
    }
    return s.Fault();
  }
  s.Next();
  s.SkipSpace();
  if (!s.AtEnd() && s.Peek() == '}') {
    s.Next();
    return done();
  }
  for (;;) {
    if (s.AtEnd() || s.Peek() != '"') return s.Fault();
    if (out.size() == maxMembers) return NewError(fmt::format("json: more than {} members", maxMembers));
    const size_t keyFrom = s.pos();
    if (!s.SkipString()) return s.Fault();
    auto [key, err] = Parse(s.Span(keyFrom));
    if (err) return s.FaultAt(keyFrom);  // a bad escape
    s.SkipSpace();
    if (s.AtEnd() || s.Peek() != ':') return s.Fault();
    s.Next();
    s.SkipSpace();
    // Checked here, as Parse of the value's text alone would skip a byte-order mark before it.
    if (s.AtEnd() || !ValueStart(s.Peek())) return s.Fault();
    // The object is one level of the document: its values may nest one level less.
    Error fault;
    std::string_view value = s.SkipValue(kMaxDepth - 1, &fault);
    if (fault) return fault;
    out.push_back(MemberText{std::move(key.s), value});
    const char stop = s.Peek();  // a comma, or a closing brace or bracket
    if (stop == ']') return s.Fault();
    s.Next();
    if (stop == '}') return done();
    s.SkipSpace();
  }
}

}  // namespace vamu::base::json
