/*
 * Checks how an upload policy becomes JSON and then a token, mostly by comparing exact text,
 * because a token signs the encoded bytes and a changed field order or escape would change it.
 * Stored vectors supply the expected JSON and tokens for fixed keys, and one vector is also
 * decoded and encoded again to cover the way back. The remaining tests derive a path suffix from a
 * policy and check which file types refuse persistent operations.
 */
#include "storage/uptoken/auth_policy.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "storage/vectors.h"

namespace vamu::uptoken {
namespace {

constexpr const char* kAk = "AK";
constexpr const char* kSk = "SK-secret";

// The JSON a token carries.
std::string TokenJson(const std::string& token) {
  // The policy is the piece after the last colon. Without a colon, rfind gives npos, adding 1
  // wraps to 0, and the whole text is decoded.
  auto data = base::Base64Decode(token.substr(token.rfind(':') + 1), base::B64::kUrl);
  return data.value_or("<not base64>");
}

TEST(AuthPolicyTest, InsertOnlyTaskPolicy) {
  AuthPolicy p;
  p.Scope = "photos:2024/a b.jpg";
  p.Deadline = 1700086400;
  p.ForceInsertOnly = true;
  p.FileType = TypeArchive;
  EXPECT_EQ(base::json::Encode(p), testvec::kInsertOnlyToken.json);
  EXPECT_EQ(MakeAuthTokenString(kAk, kSk, p), testvec::kInsertOnlyToken.token);

  p.ForceInsertOnly = false;
  p.FileType = TypeNormal;
  // The file type and the insert-only flag vanish at these values, while the next check shows that
  // the deadline is written even when it is 0.
  EXPECT_EQ(base::json::Encode(p), R"({"scope":"photos:2024/a b.jpg","deadline":1700086400})");
  AuthPolicy scopeOnly;
  scopeOnly.Scope = "b";
  EXPECT_EQ(base::json::Encode(scopeOnly), R"({"scope":"b","deadline":0})");
}

// Sets fields to values that are not left out of the JSON, with extremes such as INT64_MIN and
// 4294967295 to catch a narrowed or wrongly signed number.
AuthPolicy FullPolicy() {
  AuthPolicy p;
  p.Scope = "photos:";
  p.IsPrefixalScope = 1;
  p.KeyLimit = {"a", "b"};
  p.CallbackUrl = "http://cb.example/x?a=1&b=2";
  p.CallbackHost = "cb.example";
  p.CallbackBodyType = "application/json";
  p.CallbackBody = R"x({"k":"$(key)"})x";
  p.CallbackFetchKey = 1;
  p.CallbackTimeout = 30;
  p.Customer = "cust";
  p.EndUser = "user <1>";
  p.Transform = "tr";
  p.FopTimeout = 4294967295u;
  p.Deadline = -5;
  p.Escape = 1;
  p.DetectMime = 2;
  p.Exclusive = 3;
  p.InsertOnly = 1;
  p.ForceInsertOnly = true;
  p.ReturnBody = "rb";
  p.SignReturnBody = 1;
  p.ReturnURL = "http://r/";
  p.FsizeMin = INT64_MIN;
  p.FsizeLimit = INT64_MAX;
  p.MimeLimit = "image/*";
  p.SaveKey = "$(etag)";
  p.ForceSaveKey = true;
  p.PersistentOps = "avthumb/mp4";
  p.PersistentNotifyUrl = "http://n/";
  p.PersistentPipeline = "pipe";
  p.Checksum = "md5:00ff";
  p.Accesses = {"x", "y"};
  p.DeleteAfterDays = 7;
  p.FileType = TypeDeepArchive;
  p.NotifyQueue = "q";
  p.NotifyMessage = "m";
  p.NotifyMessageType = "t";
  p.CustomEventMessage = "ev";
  p.PfopDisable = true;
  p.OldFh = "fh";
  p.PutTime = 1234567890123;
  p.Cond = "hash=x";
  p.Status = 65535;
  p.NoLifecycleDelete = true;
  p.NoEventNotify = true;
  p.Category = "caf\xc3\xa9 \xe2\x80\xa8";
  return p;
}

TEST(AuthPolicyTest, FullPolicyByteForByteAndBack) {
  AuthPolicy p = FullPolicy();
  EXPECT_EQ(base::json::Encode(p), testvec::kFullToken.json);
  EXPECT_EQ(MakeAuthTokenString(kAk, kSk, p), testvec::kFullToken.token);

  // The upload service's view: the JSON decodes back to the same policy.
  AuthPolicy back;
  ASSERT_EQ(base::json::DecodeStrict(testvec::kFullToken.json, back), nullptr);
  // Encoding the decoded policy again compares the fields through their text; one lost on the way
  // in would be missing here.
  EXPECT_EQ(base::json::Encode(back), testvec::kFullToken.json);
}

TEST(AuthPolicyTest, InvalidUtf8KeyDoesNotThrow) {
  AuthPolicy p;
  // The byte ff cannot occur in UTF-8, and c3 needs a continuation byte that "(" is not. Each
  // becomes one replacement character, and the "(" is kept.
  p.Scope = "bkt:a\xff\xc3(b";
  std::string token;
  ASSERT_NO_THROW(token = MakeAuthTokenString(kAk, kSk, p));
  EXPECT_EQ(TokenJson(token), R"({"scope":"bkt:a\ufffd\ufffd(b","deadline":0})");
}

// A set noLifecycleDelete wins over the number of days: 7 days with the flag gives no
// deleteAfterDays piece.
TEST(AuthPolicyTest, ToRsPutApi) {
  struct Case {
    uint32_t days;
    bool noLifecycleDelete, noEventNotify;
    const char* want;
  } cases[] = {
      {0, false, false, ""},
      {7, false, false, "/deleteAfterDays/7"},
      {7, true, false, "/noLifecycleDelete/true"},
      {7, true, true, "/noLifecycleDelete/true/noEventNotify/true"},
      {4294967295u, false, true, "/deleteAfterDays/4294967295/noEventNotify/true"},
      {0, false, true, "/noEventNotify/true"},
  };
  for (const auto& c : cases) {
    AuthPolicy p;
    p.DeleteAfterDays = c.days;
    p.NoLifecycleDelete = c.noLifecycleDelete;
    p.NoEventNotify = c.noEventNotify;
    EXPECT_EQ(ToRsPutApi(&p), c.want) << c.days << c.noLifecycleDelete << c.noEventNotify;
  }
  EXPECT_EQ(ToRsPutApi(nullptr), "");
}

TEST(AuthPolicyTest, FileTypeAvailableForFop) {
  struct Case {
    uint32_t fileType;
    const char* ops;
    bool refused;
  } cases[] = {
      {TypeArchive, "", false},       {TypeArchive, "avthumb", true}, {TypeDeepArchive, "x", true},
      {TypeNormal, "avthumb", false}, {TypeLine, "avthumb", false},   {7, "avthumb", false},
  };
  for (const auto& c : cases) {
    AuthPolicy p;
    // The table holds plain numbers so that 7 can be tried too. Refusal needs both an archive type
    // and a non-empty operation.
    p.FileType = static_cast<FileType>(c.fileType);
    p.PersistentOps = c.ops;
    base::Error err = p.FileTypeAvailableForFop();
    ASSERT_EQ(err != nullptr, c.refused) << c.fileType << " " << c.ops;
    if (!err) continue;
    EXPECT_EQ(err, ErrFileTypeNotAvailableForFop());
    EXPECT_EQ(err->text(), "invalid put policy, persistentOps not allowed for archive file and deep archive file");
    // Stops before the next line would dereference a null pointer.
    ASSERT_NE(base::As<base::HttpCoder>(err), nullptr);
    EXPECT_EQ(base::As<base::HttpCoder>(err)->HttpCode(), 401);
  }
}

}  // namespace
}  // namespace vamu::uptoken
