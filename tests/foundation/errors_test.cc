/*
 * Pins how an error chain is turned into an HTTP status, a message, a trace for logs and a method
 * word. Table-driven cases wrap plain errors, errno values, URL errors and a cancelled context in
 * different layers and check which layers are looked through. The last test covers coded HTTP
 * errors and a table that maps known texts to shared error objects.
 */
#include "foundation/errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/context.h"

#include "foundation/errors/table.h"
#include "foundation/httputil/httputil.h"

namespace vamu::errors {
namespace {

TEST(ErrorsTest, HttpCodeOfRules) {
  auto e612 = httputil::NewError(612, "no such file");
  auto [cancelCtx, cancel] = base::WithCancel(base::Context());
  // The context must be cancelled before the table is built, because the rows store the result of
  // cancelCtx.Err() at that point.
  cancel();
  // The wrapper matters. EINVAL gives 400 both bare and under Info, though with different texts,
  // but 599 inside a path error. Cancellation gives 499 even through base::Wrap.
  struct Case {
    const char* name;
    Error err;
    int code;
    std::string text;
  } cases[] = {
      {"none", nullptr, 200, ""},
      {"plain", New("x"), 599, "x"},
      {"bare EINVAL", base::Errno(EINVAL), 400, "invalid arguments"},
      {"bare ENOENT", base::Errno(ENOENT), 612, "no such entry"},
      {"bare EEXIST", base::Errno(EEXIST), 614, "entry exists"},
      {"bare other errno", base::Errno(EIO), 599, "input/output error"},
      {"info over EINVAL", Info(base::Errno(EINVAL), "op"), 400, "invalid argument"},
      {"path error over EINVAL", base::PathErr("open", "/a", EINVAL), 599, "open /a: invalid argument"},
      {"status twice wrapped", Info(Info(e612, "a"), "b"), 612, "no such file"},
      {"url parse", std::make_shared<base::UrlError>("parse", "ht tp://\n", New("bad")), 400,
       "parse \"ht tp://\\n\": bad"},
      {"url get", std::make_shared<base::UrlError>("Get", "http://x", New("dial")), 599, "Get \"http://x\": dial"},
      {"canceled", cancelCtx.Err(), 499, "context canceled"},
      {"info over canceled", Info(cancelCtx.Err(), "call"), 499, "context canceled"},
      {"wrapped canceled", base::Wrap(cancelCtx.Err(), "get"), 499, "get: context canceled"},
  };
  for (const auto& c : cases) {
    auto [code, text] = HttpCodeOf(c.err);
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
}

TEST(ErrorsTest, DetailAndMethod) {
  Error y = New("y");
  auto info = Info(New("x"), std::string("ServeHTTP parse request failed")).Detail(y);
  // The expected trace holds the line of the Info call, so that call must stay on the line
  // directly above this one.
  int line = __LINE__ - 1;
  std::string file = __FILE__;
  // The trace shows paths from after the last "/src/", and the 5 skips those five characters.
  auto p = file.rfind("/src/");
  if (p != std::string::npos) file = file.substr(p + 5);
  EXPECT_EQ(Detail(info), " ==> " + file + ":" + std::to_string(line) +
                              ": x ~ ServeHTTP parse request failed -->  ==> y");
  EXPECT_EQ(info->Method().first, "ServeHTTP");

  Error x = New("x");
  // Naming an error as its own detail adds nothing, so the arrow is missing from the text.
  auto same = Info(x).Detail(x);
  EXPECT_EQ(Detail(same).find("-->"), std::string::npos);
  // Arguments are joined without a space when either neighbour is a string, and with one between
  // two numbers: "a", 1 gives a1, but 1, 2 gives 1 2.
  EXPECT_NE(Detail(Info(x, "a:", "b").value).find("~ a:b"), std::string::npos);
  EXPECT_NE(Detail(Info(x, "a", 1).value).find("~ a1"), std::string::npos);
  EXPECT_NE(Detail(Info(x, 1, 2).value).find("~ 1 2"), std::string::npos);

  struct M {
    const char* word;
    const char* want;
  } methods[] = {{"put x", "put"}, {"ab", "ab"}, {"a b", "a b"}};
  // The method is the text before the first space, except that "a b" comes back whole. It exists
  // only when a string was passed, as the two checks below show.
  for (const auto& m : methods) EXPECT_EQ(Info(x, std::string(m.word)).value->Method().first, m.want);
  EXPECT_FALSE(Info(x, 1).value->Method().second);
  EXPECT_FALSE(Info(x).value->Method().second);
}

TEST(ErrorsTest, ChainTextTellsTheWholeStoryOnce) {
  Error cause = New("connection refused");
  struct Case {
    Error err;
    std::string text;
  } cases[] = {
      {nullptr, "<nil>"},
      {cause, "connection refused"},
      {Info(New("getKeyFileByUrl failed")).Detail(cause), "getKeyFileByUrl failed: connection refused"},
      {Info(New("outer")).Detail(base::Wrap(cause, "Get \"u\"")), "outer: Get \"u\": connection refused"},
      {Info(cause).value, "connection refused"},  // a cause that is the error itself shows once
  };
  for (const Case& c : cases) EXPECT_EQ(ChainText(c.err), c.text);
}

TEST(ErrorsTest, CodesAndSharedTable) {
  auto coded = httputil::NewErrorCode(631, "NoSuchBucket", "no such bucket");
  EXPECT_EQ(httputil::DetectErrorCode(Info(coded, "get")), "NoSuchBucket");
  EXPECT_EQ(httputil::DetectCode(Info(coded, "get")), 631);
  // WithMsg leaves the original untouched and keeps the code in the new error.
  auto renamed = coded->WithMsg("other");
  EXPECT_EQ(coded->Err, "no such bucket");
  EXPECT_EQ(renamed->Err, "other");
  EXPECT_EQ(renamed->Code, 631);

  // Known texts return the shared object, so errors rebuilt from text can still be compared by
  // identity. An unknown text yields a new object on each call.
  EXPECT_EQ(liberrors::New("unmatched checksum"), liberrors::ErrUnmatchedChecksum());
  EXPECT_EQ(liberrors::New("EOF"), base::ErrEOF());
  EXPECT_EQ(liberrors::New("no such file or directory"), base::Errno(ENOENT));
  EXPECT_NE(liberrors::New("something"), liberrors::New("something"));
}

}  // namespace
}  // namespace vamu::errors
