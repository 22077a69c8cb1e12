/*
 * Each check here splits a credential at its colons, finds the account by access key, recomputes
 * the HMAC-SHA1 with that account's secret and compares the encoded text. Policy contents and
 * deadlines count only after the signature has matched, so "token expired" is reported only for a
 * correctly signed token. A CheckUpToken result then goes to ScopeAllows, which decides whether
 * one key fits the token.
 */
#include "auth.h"

#include <charconv>

#include "base/base64.h"
#include "digests.h"

namespace vamu::standin {

using base::Error;
using base::NewError;

namespace {

// The pointer refers to the map's own entry, so it is valid only while that entry stays in the
// table. The map's transparent comparator lets the view be looked up without building a string.
const AccountConfig* FindAccount(const Accounts& accounts, std::string_view ak) {
  auto it = accounts.find(ak);
  return it == accounts.end() ? nullptr : &it->second;
}

}  // namespace

base::Result<const AccountConfig*> CheckRequestSignature(const Accounts& accounts, std::string_view authorization,
                                                         std::string_view path, std::string_view rawQuery,
                                                         std::string_view contentType, std::string_view body) {
  constexpr std::string_view kScheme = "Wrex ";
  if (authorization.substr(0, kScheme.size()) != kScheme) return NewError("bad token");
  std::string_view cred = authorization.substr(kScheme.size());
  size_t colon = cred.find(':');
  if (colon == std::string_view::npos) return NewError("bad token");
  const AccountConfig* acct = FindAccount(accounts, cred.substr(0, colon));
  if (!acct) return NewError("bad token");
  // Path "/stat/x" with query "a=1" gives "/stat/x?a=1" and a line feed. The line feed is added
  // even when no body follows.
  std::string text(path);
  if (!rawQuery.empty()) {
    text += '?';
    text += rawQuery;
  }
  text += '\n';
  // The type is compared whole, so a value with parameters after it leaves the body unsigned.
  if (contentType == "application/x-www-form-urlencoded") text += body;
  std::string want = base::UrlsafeBase64(HmacSha1(acct->secret_key, text));
  if (!ConstantTimeEqual(cred.substr(colon + 1), want)) return NewError("bad token");
  return acct;
}

base::Result<UpToken> CheckUpToken(const Accounts& accounts, std::string_view authorization, int64_t nowUnix) {
  constexpr std::string_view kScheme = "UpToken ";
  if (authorization.substr(0, kScheme.size()) != kScheme) return NewError("bad token");
  std::string_view tok = authorization.substr(kScheme.size());
  size_t c1 = tok.find(':');
  // A missing first colon is passed on as npos, because npos + 1 would wrap to 0 and search from
  // the start.
  size_t c2 = c1 == std::string_view::npos ? c1 : tok.find(':', c1 + 1);
  // Exactly two colons are accepted. In "ak:sig:pol" c1 is 2 and c2 is 6, so the signature is the
  // 3 characters from position 3.
  if (c2 == std::string_view::npos || tok.find(':', c2 + 1) != std::string_view::npos) return NewError("bad token");
  const AccountConfig* acct = FindAccount(accounts, tok.substr(0, c1));
  if (!acct) return NewError("bad token");
  std::string_view encoded = tok.substr(c2 + 1);
  std::string want = base::UrlsafeBase64(HmacSha1(acct->secret_key, encoded));
  if (!ConstantTimeEqual(tok.substr(c1 + 1, c2 - c1 - 1), want)) return NewError("bad token");
  auto json = base::Base64Decode(encoded, base::B64::kUrl);
  if (!json) return NewError("bad token");
  UpToken t;
  t.accessKey = acct->access_key;
  if (Error err = base::json::DecodeLenient(*json, t.policy)) return NewError("bad token");
  // A deadline equal to the current second still passes.
  if (t.policy.deadline < nowUnix) return NewError("token expired");
  const std::string& scope = t.policy.scope;
  // Scope "b:k" gives bucket "b" and key "k"; "b" alone leaves hasKey false. "b:" sets hasKey with
  // an empty key, which differs from having none. Later colons stay in the key.
  size_t c = scope.find(':');
  t.bucket = scope.substr(0, c);
  if (c != std::string::npos) {
    t.key = scope.substr(c + 1);
    t.hasKey = true;
  }
  if (t.bucket.empty()) return NewError("bad token");
  return t;
}

bool ScopeAllows(const UpToken& t, const std::string& key) {
  if (!t.hasKey) return true;
  // A key shorter than the prefix compares unequal and is refused; an empty prefix admits every
  // key.
  if (t.policy.isPrefixalScope) return key.compare(0, t.key.size(), t.key) == 0;
  return key == t.key;
}

Error CheckDownloadToken(const Accounts& accounts, std::string_view url, int64_t nowUnix, const std::string& owner) {
  size_t t = url.rfind("&token=");
  if (t == std::string_view::npos) return NewError("bad token");
  std::string_view signedPart = url.substr(0, t);
  std::string_view token = url.substr(t + 7);
  size_t e = signedPart.rfind("e=");
  // The character before "e=" must start a parameter, so the tail of "size=3" is not taken for a
  // deadline.
  if (e == std::string_view::npos || e == 0 || (signedPart[e - 1] != '?' && signedPart[e - 1] != '&'))
    return NewError("bad token");
  std::string_view deadlineText = signedPart.substr(e + 2);
  int64_t deadline = 0;
  auto [p, ec] = std::from_chars(deadlineText.data(), deadlineText.data() + deadlineText.size(), deadline);
  // The number must reach the end of the signed part, which makes "e" the last parameter before
  // the token.
  if (ec != std::errc() || p != deadlineText.data() + deadlineText.size()) return NewError("bad token");
  size_t colon = token.find(':');
  if (colon == std::string_view::npos) return NewError("bad token");
  const AccountConfig* acct = FindAccount(accounts, token.substr(0, colon));
  if (!acct || acct->access_key != owner) return NewError("bad token");
  std::string want = base::Base64Encode(HmacSha1(acct->secret_key, signedPart), base::B64::kUrlRaw);
  if (!ConstantTimeEqual(token.substr(colon + 1), want)) return NewError("bad token");
  if (deadline < nowUnix) return NewError("token expired");
  return nullptr;
}

}  // namespace vamu::standin
