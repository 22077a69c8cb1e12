// Pieces shared by the requests of the upload client: the token and forwarding headers, the
// key as it goes into paths, and one call through the connection with its reply decoded.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "foundation/xlog/xlog.h"
#include "rpc/lb/client.h"
#include "rpc/rpc/decode.h"
#include "storage/up/uploader.h"

namespace vamu::up::detail {

// "Authorization: UpToken <token>", and the forwarding headers of opt when given.
void SetUpHeaders(base::http::Request& req, std::string_view uptoken, const Option* opt);

// The key in URL-safe Base64 with padding.
std::string EncodeKey(std::string_view key);

// Sends req through conn under xl and decodes a 200 or 204 reply into ret (when given); any
// other reply is a reply error with the service's status.
Error Call(const lb::IClient& conn, const xlog::LoggerPtr& xl, lb::Request& req, rpc::Ret ret);

}  // namespace vamu::up::detail
