// The upload policy as the upload client reads it back out of an upload token (ParseUptoken),
// to learn the bucket of its requests. Plain values and a pure function: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "storage/rs/vamuapi/records.h"

namespace vamu::up {

// The policy record is the bucket-management client's: one record, one JSON table.
using PutPolicy = vamuapi::PutPolicy;

// The bucket of a policy: its scope up to the first ":" (the whole scope when it has none).
inline std::string ScopeBucket(const PutPolicy& p) { return p.Scope.substr(0, p.Scope.find(':')); }

// The policy of an upload token: the third of three ":"-separated pieces, or the fifth of five,
// in URL-safe Base64 with padding, holding JSON. Another piece count fails with "invalid
// uptoken"; a decoding error is returned beside what was decoded. Error texts never hold the
// token.
base::Result<PutPolicy> ParseUptoken(std::string_view uptoken);

}  // namespace vamu::up
