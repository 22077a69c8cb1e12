// Reply decoding and the reply errors, on replies made in memory.
#include <gtest/gtest.h>

#include "base/http/request.h"
#include "foundation/errors/errors.h"
#include "foundation/httputil/httputil.h"
#include "rpc/rpc/decode.h"
#include "rpc/rpc_server.h"

namespace vamu::rpc {
namespace {

namespace http = base::http;

using Rec = testing::Payload;

// A body that records how far it was read and whether it was closed.
class TrackedBody : public base::ReadCloser {
 public:
  TrackedBody(std::string data, bool* drained, bool* closed) : data_(std::move(data)), drained_(drained), closed_(closed) {}
  base::IoResult Read(std::span<char> buf) override {
    if (pos_ == data_.size()) {
      *drained_ = true;
      return {0, base::ErrEOF()};
    }
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, nullptr};
  }
  base::Error Close() override {
    *closed_ = true;
    return nullptr;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool* drained_;
  bool* closed_;
};

struct Reply {
  int code;
  std::string ctype;
  std::string body;
  int64_t length;  // -1: unknown
  bool drained = false, closed = false;
  http::Response resp;

  Reply(int c, std::string ct, std::string b, int64_t len) : code(c), ctype(std::move(ct)), body(std::move(b)), length(len) {
    resp.statusCode = code;
    if (!ctype.empty()) resp.header.Set("Content-Type", ctype);
    resp.header.Set("X-Reqid", "rid");
    resp.header.Add("X-Log", "a");
    resp.header.Add("X-Log", "b");
    resp.contentLength = length;
    resp.body = std::make_unique<TrackedBody>(body, &drained, &closed);
  }
};
constexpr int64_t kKnown = -2;  // the body's own length

int64_t LengthOf(const std::string& body, int64_t len) { return len == kKnown ? static_cast<int64_t>(body.size()) : len; }

TEST(CallRetTest, StatusAndBodyRules) {
  const std::string rec = R"({"name":"k","size":5,"extra":[1]})";
  const std::string errBody = R"({"error":"x","error_code":"E1"})";
  struct Case {
    std::string name;
    int code;
    std::string ctype, body;
    int64_t length;
    int wantCode;  // 0: success
    std::string wantText, wantErrCode;
    bool wantDecoded;
  };
  std::vector<Case> cases = {
      {"200 decodes, unknown members ignored", 200, "application/json", rec, kKnown, 0, "", "", true},
      {"200 of unknown length decodes", 200, "application/json", rec, -1, 0, "", "", true},
      {"200 with trailing data decodes its first value", 200, "", rec + " trailing", kKnown, 0, "", "", true},
      {"200 of length 0 is not decoded", 200, "application/json", "", 0, 0, "", "", false},
      {"204 succeeds", 204, "", "", 0, 0, "", "", false},
      {"201 is an error though its body decoded", 201, "application/json", rec, kKnown, 201, "Created", "", true},
      {"202 is an error", 202, "", "", 0, 202, "Accepted", "", false},
      {"JSON error with a charset", 404, "application/json; charset=utf-8", errBody, kKnown, 404, "x", "E1", false},
      {"JSON error with blanks around the type", 400, " application/json ;q=1", errBody, kKnown, 400, "x", "E1", false},
      {"media type in capitals is not JSON", 404, "APPLICATION/JSON", errBody, kKnown, 404, "Not Found", "", false},
      {"JSON error of unknown length", 500, "application/json", errBody, -1, 500, "x", "E1", false},
      {"JSON error of length 0", 500, "application/json", errBody, 0, 500, "Internal Server Error", "", false},
      {"text error", 403, "text/plain", "forbidden!", kKnown, 403, "Forbidden", "", false},
      {"JSON error that does not decode", 502, "application/json", "{oops", kKnown, 502, "Bad Gateway", "", false},
      {"redirect with a JSON body", 302, "application/json", errBody, kKnown, 302, "x", "E1", false},
      {"status without a phrase", 612, "", "", 0, 612, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r(c.code, c.ctype, c.body, LengthOf(c.body, c.length));
    Rec out;
    Error err = CtxCallRet(base::Context(), &out, r.resp);
    EXPECT_TRUE(r.closed);
    EXPECT_TRUE(r.drained);
    EXPECT_EQ(out.name == "k" && out.size == 5, c.wantDecoded);
    if (c.wantCode == 0) {
      EXPECT_EQ(err, nullptr) << ErrText(err);
      continue;
    }
    auto* info = dynamic_cast<const ErrorInfo*>(err.get());
    ASSERT_NE(info, nullptr) << ErrText(err);
    EXPECT_EQ(info->HttpCode(), c.wantCode);
    EXPECT_EQ(ErrText(err), c.wantText);
    EXPECT_EQ(info->ErrorCode(), c.wantErrCode);
    EXPECT_EQ(info->Reqid, "rid");
    EXPECT_EQ(info->Details, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(errors::HttpCodeOf(err).first, c.wantCode);
  }
}

TEST(CallRetTest, DecodeFailuresAreReturnedAsTheyAre) {
  struct Case {
    std::string body;
    int64_t length;
    Error want;  // null: any error
  };
  std::vector<Case> cases = {
      {"", -1, base::ErrEOF()},  // nothing to decode
      {"  \n", -1, base::ErrEOF()},
      {"{\"name\":", kKnown, nullptr},
      {R"({"size":"five"})", kKnown, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r(200, "application/json", c.body, LengthOf(c.body, c.length));
    Rec out;
    Error err = CallRet(xlog::NewDummy(), &out, r.resp);
    ASSERT_NE(err, nullptr);
    if (c.want) {
      EXPECT_EQ(err, c.want);
    }
    EXPECT_EQ(dynamic_cast<const ErrorInfo*>(err.get()), nullptr);
    EXPECT_TRUE(r.closed);
  }
  // Without a target the body is only drained.
  Reply r(200, "application/json", "{oops", 5);
  EXPECT_EQ(CtxCallRet(base::Context(), nullptr, r.resp), nullptr);
  EXPECT_TRUE(r.drained);
}

TEST(CallRetTest, CustomDecoderSeesTheTarget) {
  struct Lines : Decoder {
    Error Decode(base::Reader& body, const Ret& ret) const override {
      auto* out = ret.As<std::vector<std::string>>();
      if (!out) return base::NewError("unexpected target");
      auto text = base::ReadAll(body);
      out->push_back(text.value);
      return text.err;
    }
  };
  Reply r(200, "text/plain", "one line", 8);
  std::vector<std::string> got;
  ASSERT_EQ(CtxCallRetWithDecoder(base::Context(), &got, r.resp, Lines()), nullptr);
  EXPECT_EQ(got, std::vector<std::string>{"one line"});
  Reply wrong(200, "text/plain", "x", 1);
  Rec rec;
  EXPECT_EQ(ErrText(CtxCallRetWithDecoder(base::Context(), &rec, wrong.resp, Lines())), "unexpected target");
}

TEST(ErrorInfoTest, DetailAndText) {
  auto withCode = std::make_shared<ErrorInfo>();
  withCode->Err = "x";
  withCode->Reqid = "r";
  withCode->Details = {"a", "b"};
  withCode->Code = 404;
  withCode->ErrCode = "E1";
  EXPECT_EQ(withCode->ErrorDetail(), R"({"error":"x","reqid":"r","details":["a","b"],"code":404,"error_code":"E1"})");
  auto plain = NewError(404, "");
  EXPECT_EQ(plain->text(), "Not Found");
  EXPECT_EQ(plain->ErrorDetail(), R"({"error":"","reqid":"","details":[],"code":404})");
  EXPECT_EQ(NewError(599, "boom")->text(), "boom");
}

TEST(ErrorInfoTest, RespErrorAndHttpError) {
  EXPECT_TRUE(IsRespError(NewError(500, "x")));
  EXPECT_TRUE(IsRespError(errors::Info(base::NewError("cause"), "op")));  // detail and status
  EXPECT_FALSE(IsRespError(httputil::NewError(400, "x")));                // status only
  EXPECT_FALSE(IsRespError(base::NewError("x")));
  EXPECT_FALSE(IsRespError(nullptr));

  Error cause = base::ErrCanceled();
  Error e = NewHttpError(499, base::Wrap(cause, "Get \"http://h/x\""));
  EXPECT_FALSE(IsRespError(e));
  EXPECT_EQ(ErrText(e), "Get \"http://h/x\": context canceled");
  EXPECT_TRUE(base::Is(e, cause));
  EXPECT_EQ(errors::HttpCodeOf(e), (std::pair<int, std::string>{499, ErrText(e)}));
}

}  // namespace
}  // namespace vamu::rpc
