// The position of the code that called a function: give a parameter the default value
// SourceLocation::current() and it holds the caller's file and line. (std::source_location
// cannot be used with every supported compiler and standard library pair.)
#pragma once

namespace vamu::base {

class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation l;
    l.file_ = file;
    l.line_ = line;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};

}  // namespace vamu::base
