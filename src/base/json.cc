/*
 * Turns JSON text into a Value tree and back. Parse works through ParseOnce, which tries
 * FastParser first unless repeated keys must be refused; when that gives up, the nlohmann SAX
 * parser reads the text again and feeds a Builder, and only this second pass words errors. If it
 * fails as well and strictUnicode is off, Parse repairs lone surrogate escapes and invalid UTF-8
 * and parses once more. Writer appends to a single output string. Parsing, writing and destroying
 * a tree keep explicit stacks instead of recursing, so deep nesting does not use up the call
 * stack.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "base/text.h"

namespace vamu::base::json {

Value::Value(const Value&) = default;
// A class with its own destructor gets no implicit moves, so they are named here; without them
// each std::move of a Value would copy the whole subtree.
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

Value::~Value() {
  // Leaves and emptied containers return here, which is what ends the nested destructor calls.
  if (items.empty() && members.empty()) return;
  // Children with children of their own move to a list of pending values, so the destructors
  // that run never find a deep tree beneath them.
  std::vector<Value> pending;
  auto take = [&pending](Value& v) {
    for (Value& c : v.items) {
      if (!c.items.empty() || !c.members.empty()) pending.push_back(std::move(c));
    }
    for (Member& m : v.members) {
      if (!m.second.items.empty() || !m.second.members.empty()) pending.push_back(std::move(m.second));
    }
  };
  take(*this);
  // For [[[1]]] the middle array moves to pending; once popped, it hands over [1] in turn. Each v
  // then dies with nothing but leaves or emptied values inside.
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    take(v);
  }
}

// A linear search in document order: of a repeated key the first member is found. The pointer
// leads into members and holds only until that list changes.
const Value* Value::Find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

// JSON has a single number type, so the three numeric kinds share one name in error texts.
const char* KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kDouble: return "number";
    case Value::Kind::kString: return "string";
    case Value::Kind::kArray: return "array";
    case Value::Kind::kObject: return "object";
  }
  return "value";
}

// An empty path stands for the root value, which has no field to name.
Error TypeError(std::string_view path, const Value& v, std::string_view want) {
  if (path.empty()) return NewError(fmt::format("json: cannot unmarshal {} into value of type {}", KindName(v.kind), want));
  return NewError(fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(v.kind), path, want));
}

Error UnknownFieldError(std::string_view path, std::string_view key) {
  return NewError(fmt::format("json: unknown field {}", Quote(JoinPath(path, key))));
}

namespace detail {
// Folds A-Z only: "ID" equals "id", while bytes outside ASCII must match exactly. Folding never
// changes a length, so unequal sizes settle the matter at once.
bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace detail

namespace {

using nj = nlohmann::json;

std::string TooManyValues(size_t limit) { return fmt::format("json: more than {} values", limit); }

// Builds a Value tree; optionally refuses a key repeated within one object.
class Builder : public nlohmann::json_sax<nj> {
 public:
  // A maxValues of 0 means no limit. Each open container has a Frame on stack_; a finished value
  // goes through Attach into the innermost one, or becomes root. A callback stops the parser by
  // returning false.
  Builder(bool refuseDuplicates, size_t maxValues) : refuseDup_(refuseDuplicates), maxValues_(maxValues) {}

  bool null() override { return Scalar(Value{}); }
  bool boolean(bool v) override {
    Value x;
    x.kind = Value::Kind::kBool;
    x.b = v;
    return Scalar(std::move(x));
  }
  bool number_integer(number_integer_t v) override {
    Value x;
    x.kind = Value::Kind::kInt;
    x.i = v;
    return Scalar(std::move(x));
  }
  // The parser reports non-negative integers here. Those within int64 become kInt, so kUint
  // appears only from 9223372036854775808 upwards and a reader of small numbers need not handle
  // both kinds.
  bool number_unsigned(number_unsigned_t v) override {
    Value x;
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      x.kind = Value::Kind::kInt;
      x.i = static_cast<int64_t>(v);
    } else {
      x.kind = Value::Kind::kUint;
      x.u = v;
    }
    return Scalar(std::move(x));
  }
  // Integers too large for 64 bits arrive here too, for example 18446744073709551616. Keeping the
  // raw text preserves digits that the double rounds away.
  bool number_float(number_float_t v, const string_t& raw) override {
    Value x;
    x.kind = Value::Kind::kDouble;
    x.d = v;
    x.s = raw;
    return Scalar(std::move(x));
  }
  bool string(string_t& v) override {
    Value x;
    x.kind = Value::Kind::kString;
    x.s = std::move(v);
    return Scalar(std::move(x));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    // A container counts as a value itself, ahead of its contents: [1,2] uses up 3 of maxValues.
    if (!Deeper() || !Counted()) return false;
    Value x;
    x.kind = Value::Kind::kObject;
    // The container is filled inside its frame and joins its parent only in Close, so no pointer
    // into a parent's list is held while that list grows.
    stack_.push_back(Frame{std::move(x), {}, {}, 0});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (refuseDup_) {
      if (!f.keys.insert(k).second) {
        std::string path;
        // The enclosing frames give the path: in {"a":[{"b":1,"b":2}]} they yield "a/" and "0/",
        // and the error reads "Duplicate a/0/b".
        for (size_t i = 0; i + 1 < stack_.size(); ++i) path += Component(stack_[i]) + "/";
        failure_ = "Duplicate " + path + k;
        return false;
      }
    }
    // The name waits in the frame until its value is complete, which for a container is after all
    // of its contents.
    f.key = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    if (!Deeper() || !Counted()) return false;
    Value x;
    x.kind = Value::Kind::kArray;
    stack_.push_back(Frame{std::move(x), {}, {}, 0});
    return true;
  }
  bool end_array() override { return Close(); }
  // The library's own wording is dropped; ParseOnce builds the message from the position.
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
    errorPos_ = pos;
    errorId_ = ex.id;
    return false;
  }

  // Complete only when the parser has reported success.
  Value root;
  std::string failure_;  // a repeated key, or nesting too deep
  size_t errorPos_ = 0;
  int errorId_ = 0;

 private:
  struct Frame {
    Value v;
    // Stays empty unless repeated keys are refused.
    std::set<std::string> keys;
    std::string key;
    // Items finished so far, which is also the position of the array item being read.
    size_t index;
  };
  static std::string Component(const Frame& f) {
    if (f.v.kind == Value::Kind::kObject) return f.key;
    return std::to_string(f.index);
  }
  // False, with the error set, when one more level would nest too deeply.
  bool Deeper() {
    if (stack_.size() < kMaxDepth) return true;
    failure_ = fmt::format("json: nested deeper than {} levels", kMaxDepth);
    return false;
  }
  bool Scalar(Value x) {
    if (!Counted()) return false;
    Attach(std::move(x));
    return true;
  }
  // False, with the error set, when one more value would pass the limit.
  bool Counted() {
    // The counter moves only when a limit is set. With a limit of 3 the fourth value fails.
    if (maxValues_ == 0 || ++values_ <= maxValues_) return true;
    failure_ = TooManyValues(maxValues_);
    return false;
  }
  bool Close() {
    // The value is moved out before the pop destroys its frame, and the pop must come before
    // Attach, which looks for the parent on top of the stack.
    Value v = std::move(stack_.back().v);
    stack_.pop_back();
    Attach(std::move(v));
    return true;
  }
  void Attach(Value x) {
    if (stack_.empty()) {
      root = std::move(x);
      return;
    }
    Frame& f = stack_.back();
    if (f.v.kind == Value::Kind::kObject) {
      f.v.members.push_back(Member{f.key, std::move(x)});
    } else {
      f.v.items.push_back(std::move(x));
      ++f.index;
    }
  }
  bool refuseDup_;
  size_t maxValues_;
  size_t values_ = 0;
  std::vector<Frame> stack_;
};

std::string Sanitize(std::string_view s);

int Hex4(std::string_view s, size_t i);

// A direct parser for the common case. It builds the tree in place (no token copies, no
// per-event calls) and accepts only text whose outcome it is sure of: plain JSON whose numbers
// fit their kinds, strings of well-formed UTF-8 without lone surrogate escapes, and nesting
// within kMaxDepth. On anything else it gives up (returns false) and the caller parses the text
// again the careful way, which settles the outcome and words any error.
class FastParser {
 public:
  FastParser(std::string_view text, bool firstValueOnly, size_t maxValues)
      : p_(text.data()), end_(text.data() + text.size()), firstOnly_(firstValueOnly), maxValues_(maxValues) {}

  // After false, root may be half filled and must be thrown away. With firstOnly_ set, whatever
  // follows the first value is not looked at.
  bool Run(Value* root) {
    SkipSpace();
    if (!ParseValue(root)) return false;
    if (firstOnly_) return true;
    SkipSpace();
    return p_ == end_;
  }

 private:
  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Values nest without recursion: open holds the arrays and objects being filled.
  bool ParseValue(Value* root) {
    // cur is the value to read next, or null once one is complete. The pointers in open stay valid
    // because a parent's list grows only after the child last added to it is finished and popped.
    std::vector<Value*> open;
    Value* cur = root;
    for (;;) {
      if (cur) {
        if (p_ == end_) return false;
        // Passing the limit just gives up; the careful pass counts in the same way and reports it.
        if (maxValues_ != 0 && ++values_ > maxValues_) return false;
        switch (*p_) {
          case '{':
          case '[': {
            if (open.size() >= kMaxDepth) return false;
            const bool object = *p_ == '{';
            cur->kind = object ? Value::Kind::kObject : Value::Kind::kArray;
            ++p_;
            SkipSpace();
            // An empty container is recognised only here, straight after its opening. After a
            // comma a value or key is required, so "[1,]" fails.
            if (p_ != end_ && *p_ == (object ? '}' : ']')) {
              ++p_;
              break;  // empty; cur is complete
            }
            open.push_back(cur);
            cur = object ? NextMember(cur) : &cur->items.emplace_back();
            if (!cur) return false;
            continue;
          }
          case '"':
            cur->kind = Value::Kind::kString;
            if (!ParseString(&cur->s)) return false;
            break;
          case 't':
            if (!Literal("true")) return false;
            cur->kind = Value::Kind::kBool;
            cur->b = true;
            break;
          case 'f':
            if (!Literal("false")) return false;
            cur->kind = Value::Kind::kBool;
            break;
          // Nothing to store: a fresh Value is already null.
          case 'n':
            if (!Literal("null")) return false;
            break;
          default:
            // Any byte that starts no other kind of value ends up here too and is refused for want
            // of a digit.
            if (!ParseNumber(cur)) return false;
        }
        cur = nullptr;
      }
      // A value is complete: go on within the innermost open container, or finish.
      if (open.empty()) return true;
      Value* parent = open.back();
      const bool object = parent->kind == Value::Kind::kObject;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        SkipSpace();
        cur = object ? NextMember(parent) : &parent->items.emplace_back();
        if (!cur) return false;
        continue;
      }
      if (*p_ != (object ? '}' : ']')) return false;
      ++p_;
      // cur stays null, so on the next turn the container just closed counts as the complete value
      // inside the one around it.
      open.pop_back();
    }
  }

  // Reads `"key" :` and adds a member to the object; its value, or null on a fault.
  Value* NextMember(Value* object) {
    if (p_ == end_ || *p_ != '"') return nullptr;
    // Added without a look at earlier members, so repeated keys are all kept, in document order.
    Member& m = object->members.emplace_back();
    if (!ParseString(&m.first)) return nullptr;
    SkipSpace();
    if (p_ == end_ || *p_ != ':') return nullptr;
    ++p_;
    SkipSpace();
    return &m.second;
  }

  // The 4 hex digits after "\u", or -1.
  int Hex4() {
    // Qualified because this member hides the free function of the same name. The position moves
    // only when all four digits are good.
    int v = json::Hex4(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0);
    if (v >= 0) p_ += 4;
    return v;
  }
  // Expects a code point that is no surrogate; pairs are joined by the caller. Example: 0x20AC
  // takes the three-byte branch and gives E2 82 AC.
  static void AppendUtf8(std::string* out, uint32_t r) {
    if (r < 0x80) {
      *out += static_cast<char>(r);
    } else if (r < 0x800) {
      *out += static_cast<char>(0xC0 | (r >> 6));
      *out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
      *out += static_cast<char>(0xE0 | (r >> 12));
      *out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (r >> 18));
      *out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (r & 0x3F));
    }
  }

  // A string, from its opening quote.
  bool ParseString(std::string* out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
             static_cast<unsigned char>(*p_) < 0x80) {
        ++p_;
      }
      // Plain ASCII is appended a run at a time; only quotes, escapes, control characters and
      // bytes from 0x80 up leave the inner loop.
      out->append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      // JSON allows no raw control character in a string, NUL included.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        uint32_t r;
        size_t n = DecodeRune(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0, &r);
        if (n == 0) return false;
        out->append(p_, n);
        p_ += n;
        continue;
      }
      // A backslash.
      if (++p_ == end_) return false;
      switch (*p_++) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          int u = Hex4();
          // A low half cannot come first; a high half needs an escaped low half directly behind
          // it.
          if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return false;
          uint32_t r = static_cast<uint32_t>(u);
          if (u >= 0xD800 && u <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            int low = Hex4();
            // A failed Hex4 gives -1, which the lower bound refuses as well.
            if (low < 0xDC00 || low > 0xDFFF) return false;
            r = 0x10000 + ((r - 0xD800) << 10) + static_cast<uint32_t>(low - 0xDC00);
          }
          AppendUtf8(out, r);
          break;
        }
        default: return false;
      }
    }
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }
  // A number: an integer that fits 64 bits becomes kInt (kUint above the int64 range), any other
  // a double that keeps its text.
  bool ParseNumber(Value* v) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !Digit(*p_)) return false;
    // A leading 0 ends the integer part. Of "012" only the 0 is taken, and unless just the first
    // value is wanted, the leftover digits fail the check on what follows.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && Digit(*p_)) ++p_;
    }
    const char* intEnd = p_;
    bool isFloat = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ != end_ && Digit(*p_)) ++p_;
      isFloat = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ != end_ && Digit(*p_)) ++p_;
      isFloat = true;
    }
    if (!isFloat) {
      uint64_t u = 0;
      // For an unsigned target from_chars accepts no minus, so the sign is skipped and the
      // magnitude read alone.
      auto [ptr, ec] = std::from_chars(start + (negative ? 1 : 0), intEnd, u);
      if (ec != std::errc() || ptr != intEnd) return false;  // too large: the careful way decides
      if (negative) {
        // The negative range reaches one further than the positive: a magnitude of
        // 9223372036854775808 is still the smallest int64.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return false;
        v->kind = Value::Kind::kInt;
        // Negating in unsigned arithmetic avoids the signed overflow that this smallest value
        // would cause.
        v->i = static_cast<int64_t>(0 - u);
      } else if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        v->kind = Value::Kind::kInt;
        v->i = static_cast<int64_t>(u);
      } else {
        v->kind = Value::Kind::kUint;
        v->u = u;
      }
      return true;
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, p_, d);
    // A number outside the range of double, such as 1e999, is left to the careful pass.
    if (ec != std::errc() || ptr != p_ || !std::isfinite(d)) return false;
    v->kind = Value::Kind::kDouble;
    v->d = d;
    v->s.assign(start, p_);
    return true;
  }

  const char* p_;
  const char* end_;
  bool firstOnly_;
  size_t maxValues_;
  size_t values_ = 0;
};


// Sets *badUtf8 only when the failure is put down to malformed UTF-8, which tells Parse that a
// repair may help; otherwise the flag is left alone.
Result<Value> ParseOnce(std::string_view text, const ParseOptions& opts, bool* badUtf8) {
  // FastParser keeps no record of keys seen, so refusing repeats needs the Builder.
  if (!opts.refuseDuplicates) {
    Value v;
    if (FastParser(text, opts.firstValueOnly, opts.maxValues).Run(&v)) return v;
  }
  // The parser below takes a NUL byte for the end of its input and would accept whatever
  // follows one. Read as another control character, a NUL is refused wherever it stands (and the
  // offsets of errors stay those of the text).
  std::string noNul;
  if (text.find('\0') != std::string_view::npos) {
    noNul.assign(text);
    std::replace(noNul.begin(), noNul.end(), '\0', '\x01');
    text = noNul;
  }
  Builder b(opts.refuseDuplicates, opts.maxValues);
  bool ok = false;
  try {
    // The last argument makes the parser insist on the end of input after the value;
    // firstValueOnly turns that off.
    ok = nj::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json,
                       !opts.firstValueOnly);
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) return std::move(b.root);
  // Checked first, because a refusal by the Builder itself records no error position.
  if (!b.failure_.empty()) return Error(NewError(b.failure_));
  size_t pos = b.errorPos_;
  if (pos > 0) --pos;  // the parser counts the offending byte
  size_t bad = 0;
  // Malformed bytes well beyond the error cannot have caused it, so an earlier syntax fault keeps
  // its own message.
  if (!ValidUtf8(text, &bad) && bad <= pos + 1) {
    *badUtf8 = true;
    return Error(NewError("invalid UTF-8"));
  }
  bool onlySpace = true;
  // If nothing but white space remains from the error onwards, the text stopped too early; no
  // character is to blame.
  for (size_t i = pos; i < text.size(); ++i) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') onlySpace = false;
  }
  if (pos >= text.size() || onlySpace) return Error(NewError("unexpected end of JSON input"));
  size_t line = 1, col = 1;
  for (size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return Error(NewError(fmt::format("invalid character at line {}, column {}", line, col)));
}

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = DecodeRune(s, i, &r);
    // Only one byte is skipped, so a malformed sequence may yield several replacement characters,
    // and decoding resumes at the next possible start.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Value of the 4 hex digits at s[i], or -1.
int Hex4(std::string_view s, size_t i) {
  // Lets callers pass an index near or past the end without checking it themselves.
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The text with every escaped surrogate that is not part of a pair ("\ud800" alone) inside a
// string replaced by "\ufffd" (the same length, so error positions hold); false when there is
// none.
bool ReplaceLoneSurrogates(std::string_view text, std::string* out) {
  bool changed = false;
  bool inString = false;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    // Outside strings a backslash starts no escape, so only quotes matter there.
    if (!inString) {
      inString = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      ++i;
      continue;
    }
    if (text[i + 1] != 'u') {
      i += 2;
      continue;
    }
    int u = Hex4(text, i + 2);
    // A malformed escape is left as it is for the parser to refuse.
    if (u < 0) {
      i += 2;
      continue;
    }
    bool high = u >= 0xD800 && u <= 0xDBFF, low = u >= 0xDC00 && u <= 0xDFFF;
    if (high && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      int next = Hex4(text, i + 8);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (high || low) {
      // The copy is made at the first hit only. Scanning continues in text while out is edited at
      // the same offsets, which works because six characters replace six.
      if (!changed) *out = std::string(text);
      changed = true;
      out->replace(i, 6, "\\ufffd");
    }
    i += 6;
  }
  return changed;
}

}  // namespace

Result<Value> Parse(std::string_view text, ParseOptions opts) {
  bool badUtf8 = false;
  auto r = ParseOnce(text, opts, &badUtf8);
  if (r.err && opts.strictUnicode) {
    std::string fixed;
    bool again = false;
    // The repaired text is parsed just to learn whether the lone surrogate was the only fault. If
    // it was, the error names it; otherwise the first error stands.
    if (!badUtf8 && ReplaceLoneSurrogates(text, &fixed) && !ParseOnce(fixed, opts, &again).err) {
      return Error(NewError("an escaped surrogate without its other half"));
    }
    return r;
  }
  if (r.err) {
    // An escaped surrogate without its other half stands for U+FFFD, as a lenient reader takes it.
    std::string fixed;
    // This recursion goes one level deep at most, as the repaired text holds no lone surrogate.
    // The inner call also deals with invalid UTF-8.
    if (ReplaceLoneSurrogates(text, &fixed)) return Parse(fixed, opts);
  }
  if (badUtf8) {
    // Invalid UTF-8 inside strings is taken as U+FFFD, as a lenient reader would.
    std::string clean = Sanitize(text);
    bool again = false;
    return ParseOnce(clean, opts, &again);
  }
  return r;
}

// start marks the first byte not yet copied. Bytes that need no escape merely advance i, and the
// run is appended in one piece before the next escape or at the end.
void Writer::String(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out_ += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // <, > and & are escaped too, so the output cannot be read as markup when placed in an HTML
    // page.
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' && c < 0x80) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out_.append(s.substr(start, i - start));
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 15];
      }
      start = ++i;
      continue;
    }
    uint32_t r;
    size_t n = DecodeRune(s, i, &r);
    // A malformed byte is written as an escaped U+FFFD, which keeps the output valid UTF-8 for any
    // input.
    if (n == 0) {
      out_.append(s.substr(start, i - start));
      out_ += "\\ufffd";
      start = ++i;
      continue;
    }
    // These two are legal in JSON strings but end a line in older JavaScript.
    if (r == 0x2028 || r == 0x2029) {
      out_.append(s.substr(start, i - start));
      out_ += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out_.append(s.substr(start));
  out_ += '"';
}

void Writer::Int(int64_t v) { out_ += fmt::format_int(v).c_str(); }
void Writer::Uint(uint64_t v) { out_ += fmt::format_int(v).c_str(); }

void Writer::Double(double v) {
  // JSON has no notation for these values. Writing null keeps the output well formed, while err_
  // holds on to the first such failure.
  if (!std::isfinite(v)) {
    if (!err_) err_ = NewError(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
    out_ += "null";
    return;
  }
  if (v == 0 && std::signbit(v)) {
    // "-0" would read back as the integer 0: the fraction keeps it a double with its sign.
    out_ += "-0.0";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  // Very small and very large magnitudes take the exponent form: 1e21 gives "1e+21", while
  // 0.000001 is still written out. Either way at most 25 characters are needed, well within buf.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // e-07 -> e-7, as the usual shortest form writes it
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    // to_chars pads the exponent to two digits. A length of 4 from the 'e' means sign and two
    // digits, so "1e-07" loses its zero and "1e-10" does not.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && s.size() - e == 4) s.erase(e + 2, 1);
    out_ += s;
    return;
  }
  // A whole number gets no fraction: 3.0 is written as 3, which Parse reads back as kInt.
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out_.append(buf, r.ptr);
}

void Writer::WriteValue(const Value& root) {
  // Arrays and objects being written, each with the index of its next item.
  struct Open {
    const Value* v;
    size_t next;
  };
  std::vector<Open> open;
  const Value* cur = &root;
  for (;;) {
    if (cur) {
      switch (cur->kind) {
        case Value::Kind::kNull: Null(); break;
        case Value::Kind::kBool: Bool(cur->b); break;
        case Value::Kind::kInt: Int(cur->i); break;
        case Value::Kind::kUint: Uint(cur->u); break;
        // Formatted afresh from d, not from the text kept in s: a parsed 1.50 is written as 1.5.
        case Value::Kind::kDouble: Double(cur->d); break;
        case Value::Kind::kString: String(cur->s); break;
        case Value::Kind::kArray:
          Char('[');
          open.push_back(Open{cur, 0});
          break;
        case Value::Kind::kObject:
          Char('{');
          open.push_back(Open{cur, 0});
          break;
      }
      cur = nullptr;
    }
    if (open.empty()) return;
    Open& o = open.back();
    const bool array = o.v->kind == Value::Kind::kArray;
    // Also true at once for an empty container, which gives [] or {} with no comma.
    if (o.next == (array ? o.v->items.size() : o.v->members.size())) {
      Char(array ? ']' : '}');
      open.pop_back();
      continue;
    }
    if (o.next > 0) Char(',');
    if (array) {
      cur = &o.v->items[o.next];
    } else {
      String(o.v->members[o.next].first);
      Char(':');
      cur = &o.v->members[o.next].second;
    }
    // Advanced before cur is written, since opening a nested container may reallocate the stack
    // and leave o dangling.
    ++o.next;
  }
}

}  // namespace vamu::base::json
