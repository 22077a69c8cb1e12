/*
 * Checks that ReadAllAtMost returns a text whole up to the limit, and fails on a longer one after
 * taking a single byte more.
 */
#include "base/io.h"

#include <gtest/gtest.h>

#include <string>

namespace vamu::base {
namespace {

// Hands out its text a few bytes at a time and counts what was taken.
class TrickleReader : public Reader {
 public:
  explicit TrickleReader(std::string s) : s_(std::move(s)) {}
  IoResult Read(std::span<char> buf) override {
    if (pos_ == s_.size()) return {0, ErrEOF()};
    size_t n = std::min({buf.size(), s_.size() - pos_, size_t{3}});
    s_.copy(buf.data(), n, pos_);
    pos_ += n;
    return {n, nullptr};
  }
  size_t taken() const { return pos_; }

 private:
  std::string s_;
  size_t pos_ = 0;
};

TEST(ReadAllAtMostTest, StopsOneByteBeyondTheLimit) {
  struct Case {
    std::string text;
    int64_t limit;
    bool ok;
  };
  // INT64_MAX has no limit + 1 in its type, so this case shows that the bound is worked out
  // without overflow.
  for (const Case& c : {Case{"", 0, true}, Case{"abcdef", 6, true}, Case{"abcdefg", 6, false}, Case{"x", 0, false},
                        Case{std::string(100000, 'z'), 10, false}, Case{"abc", INT64_MAX, true}}) {
    SCOPED_TRACE(c.text.substr(0, 10) + " limit " + std::to_string(c.limit));
    TrickleReader r(c.text);
    auto out = ReadAllAtMost(r, c.limit);
    if (c.ok) {
      ASSERT_EQ(out.err, nullptr);
      EXPECT_EQ(out.value, c.text);
    } else {
      ASSERT_NE(out.err, nullptr);
      EXPECT_EQ(out.err->text(), "body larger than " + std::to_string(c.limit) + " bytes");
      // Pieces of three never add up to 11, the count due for limit 10, so the callee must ask for
      // less in its last read.
      EXPECT_EQ(r.taken(), static_cast<size_t>(c.limit) + 1);
    }
  }
}

}  // namespace
}  // namespace vamu::base
