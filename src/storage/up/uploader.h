// The upload client: writes one object into a bucket through the platform's upload service, by
// the one-request upload (Put2: the whole body in one POST) or the multipart upload (Upload:
// init, parts on parallel part threads with an MD5 check and retries each, then completion, or
// an abort when a part fails for good). Every request carries "Authorization: UpToken <token>"
// and goes through a load-balanced client over the upload hosts (or a registry-fed one).
//
//   up::UploadConfig cfg;
//   cfg.UpHosts = {"http://up1:9000", "http://up2:9000"};
//   auto u = up::NewUploader(cfg);
//   // below 1 GiB: one request from a stream of size bytes
//   up::PutRet ret;
//   Error err = u.value.Put2(ctx, &ret, token, key, reader, size, up::PutExtra());
//   // from 1 GiB on: parts read from a random-access source, one part in flight at a time
//   Error err = u.value.Upload(up::WithUpProcess(ctx, 1), &ret, token, key, src, size, nullptr,
//                              [](int64_t n, const std::string& etag) { ... }, nullptr, up::EmptyOption());
//
// Request ids: requests carry the id of the request logger that ctx holds; the part threads log
// and send under that id, a "." and the part number.
//
// Thread safety: an Uploader holds no per-upload state; any number of uploads may run through
// one at once. The part callback runs on the part threads, concurrently for several parts when
// more than one part is in flight, and in any order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "foundation/httputil/httputil.h"
#include "rpc/lb/client.h"
#include "foundation/xlog/xlog.h"
#include "rpc/registry/local_config.h"
#include "rpc/rpc/decode.h"

namespace vamu::up {

using base::Context;
using base::Error;
using base::Result;

inline constexpr int64_t DefaultUploadPartSize = 8388608;
// The pause between attempts of the part, abort and completion loops.
inline constexpr std::chrono::seconds RetryIntervalTime{3};
inline constexpr int uploadPartRetryTimes = 5;
inline constexpr int deletePartsRetryTimes = 10;
inline constexpr int completePartsRetryTimes = 10;
// Parts in flight at once when the context names no number.
inline constexpr int DefaultUpProcess = 4;

// 406 "md5 not match": a part whose reply names another MD5 than that of the bytes sent.
const httputil::ErrorInfoPtr& ErrMd5NotMatch();

struct UploadConfig {
  std::vector<std::string> UpHosts;
  lb::TransportPtr Transport;  // null: the load-balanced client's default
  int64_t UploadPartSize = 0;  // 0: DefaultUploadPartSize
  // The registry lookup of the upload service, used only when UpHosts is empty.
  registry::LocalConfig LocalConfig;
};

// Headers "X-Forwarded-For" and "X-Forwarded-Port", each sent when not empty.
struct Option {
  std::string ForwardedIp;
  std::string ForwardedPort;
};
inline Option EmptyOption() { return Option(); }

struct Part {
  int64_t PartNumber = 0;
  std::string Etag;
};
inline auto JsonFields(const Part*) {
  using namespace base::json;
  return std::make_tuple(F("partNumber", &Part::PartNumber), F("etag", &Part::Etag));
}

// The reply of a part request.
struct UploadPartRet {
  std::string Etag;
  std::string Md5;
};
inline auto JsonFields(const UploadPartRet*) {
  using namespace base::json;
  return std::make_tuple(F("etag", &UploadPartRet::Etag), F("md5", &UploadPartRet::Md5));
}

// The body of a completion request. Metadata entries go out named "x-zr-meta-" + name;
// CustomVars is written as null when absent.
struct CompleteMultipart {
  std::vector<Part> Parts;
  std::string Fname;
  std::string MimeType;
  std::map<std::string, std::string> Metadata;
  std::optional<std::map<std::string, std::string>> CustomVars;
  std::string MD5;

  size_t Len() const { return Parts.size(); }
  bool Less(size_t i, size_t j) const { return Parts[i].PartNumber < Parts[j].PartNumber; }
  void Swap(size_t i, size_t j) { std::swap(Parts[i], Parts[j]); }
  // Sorts Parts by part number.
  void Sort();
};
inline auto JsonFields(const CompleteMultipart*) {
  using namespace base::json;
  using C = CompleteMultipart;
  return std::make_tuple(F("parts", &C::Parts), F("fname", &C::Fname), F("mimeType", &C::MimeType),
                         F("metadata", &C::Metadata), F("customVars", &C::CustomVars), F("md5", &C::MD5, kOmitEmpty));
}

// Extras of the one-request upload. Sent: Params (entries named "x:..." with a value), MimeType,
// Crc32 (when not 0), ForwardedIp, ForwardedPort; the rest is carried for callers.
struct PutExtra {
  std::map<std::string, std::string> Params;
  std::map<std::string, std::string> XMeta;
  std::string MimeType;
  uint32_t Crc32 = 0;
  uint64_t Crc64 = 0;
  std::function<std::string()> Md5Trailer;
  std::function<void(int64_t, int64_t)> OnProgress;
  bool KeyEncoded = false;
  std::string ForwardedIp;
  std::string ForwardedPort;
};

// The usual reply of a stored object.
struct PutRet {
  std::string Hash;
  std::string Key;
};
inline auto JsonFields(const PutRet*) {
  using namespace base::json;
  return std::make_tuple(F("hash", &PutRet::Hash), F("key", &PutRet::Key));
}

// Called after each stored part with its number and etag.
using PartNotify = std::function<void(int64_t partNumber, const std::string& etag)>;
// Gives the token for the requests after the parts (completion, abort).
using NewUpToken = std::function<Result<std::string>()>;

// The context key "up_process": the number of parts in flight at once (an int).
extern const char UpProcessKey[];
Context WithUpProcess(const Context& ctx, int n);

class Uploader {
 public:
  std::shared_ptr<const lb::IClient> Conn;
  int64_t UploadPartSize = DefaultUploadPartSize;
  // The pause between attempts; RetryIntervalTime unless a test shortens it.
  std::chrono::milliseconds RetryInterval = RetryIntervalTime;

  // The multipart upload of fsize bytes read from src (read again at the same offsets when a
  // part is retried). ret receives the completion reply; mp, when given, is the completion body
  // (its Parts are overwritten); partNotify runs after each stored part; newUpToken, when given,
  // is called once before the completion and its token serves the later requests.
  Error Upload(const Context& ctx, rpc::Ret ret, std::string_view uptoken, std::string_view key,
               base::ReaderAt& src, int64_t fsize, CompleteMultipart* mp, const PartNotify& partNotify,
               const NewUpToken& newUpToken, const Option& opt) const;

  // The one-request upload of size bytes read once from data; ret receives the reply. No retry.
  Error Put2(const Context& ctx, rpc::Ret ret, std::string_view uptoken, std::string_view key, base::Reader& data,
             int64_t size, const PutExtra& extra) const;

 private:
  struct Job;
  Error upload(const Context& ctx, rpc::Ret ret, std::string_view uptoken, std::string_view key, bool hasKey,
               base::ReaderAt& src, int64_t fsize, CompleteMultipart* mp, const PartNotify& partNotify,
               const NewUpToken& newUpToken, const Option& opt) const;
  void partThread(Job& job, int64_t number, int64_t offset, int64_t size) const;
  Result<UploadPartRet> putPart(const xlog::LoggerPtr& pxl, const Job& job, int64_t number, int64_t offset,
                                int64_t size) const;
  Error abort(const Job& job) const;
  Error complete(const Job& job, rpc::Ret ret, CompleteMultipart& mp, bool hasKey) const;
};

// An Uploader over a load-balanced client whose settings hold only cfg.UpHosts (every other
// setting its default), or, when UpHosts is empty, over a registry-fed client built from
// cfg.LocalConfig (whose defaults are written back into cfg) with no retry rule; that
// constructor's error is returned beside the Uploader. A negative part size is refused (400), and
// so is an upload host that no call can reach ("up hosts: " and lb::CheckHost's text: not a URL,
// not an http or https URL with a host, or one with a second scheme).
Result<Uploader> NewUploader(UploadConfig& cfg);

}  // namespace vamu::up
