/*
 * Splits an upload token at its colons, picks the piece that holds the encoded policy, and decodes
 * it from Base64 and then JSON into a PutPolicy.
 */
#include "storage/up/policy.h"

#include <vector>

#include "base/base64.h"

namespace vamu::up {

base::Result<PutPolicy> ParseUptoken(std::string_view uptoken) {
  std::vector<std::string_view> pieces;
  // Each piece is stored before the end test, so an empty token gives one empty piece and a
  // trailing colon adds an empty last one.
  for (size_t start = 0;;) {
    size_t c = uptoken.find(':', start);
    pieces.push_back(uptoken.substr(start, c == std::string_view::npos ? c : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  std::string_view encoded;
  if (pieces.size() == 3) {
    encoded = pieces[2];
  } else if (pieces.size() == 5) {
    encoded = pieces[4];
  } else {
    return base::NewError("invalid uptoken");
  }
  PutPolicy policy;
  auto json = base::Base64Decode(encoded, base::B64::kUrl);
  if (!json) return base::Result<PutPolicy>(std::move(policy), base::NewError("invalid uptoken: illegal base64 data"));
  base::Error err = base::json::DecodeLenient(*json, policy);
  return base::Result<PutPolicy>(std::move(policy), std::move(err));
}

}  // namespace vamu::up
