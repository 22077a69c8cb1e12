// The older client library's upload client: the form upload (one multipart/form-data POST with
// the token, key, user variables and file) and the resumable block upload (4 MiB blocks sent in
// chunks with "mkblk" and "bput" on a small process-wide pool of threads, joined with
// "mkfile"). Hosts come from the uploader, from the upload token, or from the bucket-hosts
// client.
//
// Thread safety: an Uploader is a read-only value used by any number of threads; a resumable
// upload works on its own copy. The pool (4 threads, a queue of 16) is shared by every upload
// of the process and runs until the process ends. Notify and NotifyErr run on pool threads, for
// different blocks at the same time.
#pragma once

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
#include "rpc/rpc/ctx_client.h"
#include "storage/legacy/bucket_hosts.h"

namespace vamu::vamucli {

struct Settings {
  int TaskQsize = 16;
  int Workers = 4;
  int ChunkSize = 262144;
  int TryTimes = 3;
};
inline constexpr Settings settings{};

inline constexpr int blockBits = 22;
inline constexpr int64_t blockMask = (int64_t(1) << blockBits) - 1;
inline constexpr int InvalidCtx = 701;

const base::Error& ErrInvalidPutProgress();  // "invalid put progress"
const base::Error& ErrPutFailed();           // "resumable put failed"
const base::Error& ErrUnmatchedChecksum();   // "unmatched checksum"
const base::Error& ErrBadToken();            // "invalid token"

// What this client reads out of an upload token.
struct Policy {
  std::string Scope;
  std::vector<std::string> UpHosts;
};
inline auto JsonFields(const Policy*) {
  using namespace base::json;
  return std::make_tuple(F("scope", &Policy::Scope), F("uphosts", &Policy::UpHosts));
}

inline constexpr uint32_t DontCheckCrc = 0, CalcAndCheckCrc = 1, CheckCrc = 2;

struct PutExtra {
  std::map<std::string, std::string> Params;  // user variables: names beginning with "x:" are sent
  std::string MimeType;
  uint32_t Crc32 = 0;
  uint32_t CheckCrc = DontCheckCrc;
  std::function<void(int64_t fsize, int64_t uploaded)> OnProgress;
};

// The reply of "mkblk" and "bput", and the saved state of one block.
struct BlkputRet {
  std::string Ctx;
  std::string Checksum;
  uint32_t Crc32 = 0;
  uint32_t Offset = 0;
  std::string Host;
};
inline auto JsonFields(const BlkputRet*) {
  using namespace base::json;
  return std::make_tuple(F("ctx", &BlkputRet::Ctx), F("checksum", &BlkputRet::Checksum),
                         F("crc32", &BlkputRet::Crc32), F("offset", &BlkputRet::Offset), F("host", &BlkputRet::Host));
}

struct RputExtra {
  std::map<std::string, std::string> Params;  // every entry goes into "mkfile"
  std::string MimeType;
  int ChunkSize = 0;  // 0: settings.ChunkSize
  int TryTimes = 0;   // 0: settings.TryTimes
  // One entry per block; absent: start afresh. Filled in as the blocks go.
  std::optional<std::vector<BlkputRet>> Progresses;
  std::function<void(int blkIdx, int blkSize, const BlkputRet& ret)> Notify;
  std::function<void(int blkIdx, int blkSize, const base::Error& err)> NotifyErr;
};

class Uploader {
 public:
  rpc::CtxClient Conn;
  std::vector<std::string> UpHosts;    // empty: from the token or ApiCli
  std::shared_ptr<v7api::Client> ApiCli;  // may be null

  // Form upload with the key; the form's file name is the key's last element.
  base::Error Put(const base::Context& ctx, rpc::Ret ret, std::string_view token, std::string_view key,
                  std::shared_ptr<base::Reader> data, int64_t size, const PutExtra* extra) const;
  // Form upload of a local file (its last path element as file name). With CheckCrc 1 the file's
  // CRC-32 is computed first and stored in extra->Crc32.
  base::Error putFile(const base::Context& ctx, rpc::Ret ret, std::string_view token, std::string_view key,
                      bool hasKey, const std::string& localFile, PutExtra* extra) const;
  // The form upload core; size < 0: unknown length.
  base::Error put(const base::Context& ctx, rpc::Ret ret, std::string_view token, std::string_view key, bool hasKey,
                  std::shared_ptr<base::Reader> data, int64_t size, const PutExtra* extra,
                  std::string_view fileName) const;

  // Resumable upload of size bytes of f; extra may be null.
  base::Error rput(const base::Context& ctx, rpc::Ret ret, std::string_view token, std::string_view key, bool hasKey,
                   std::shared_ptr<base::ReaderAt> f, int64_t size, RputExtra* extra) const;
  base::Error rputFile(const base::Context& ctx, rpc::Ret ret, std::string_view token, std::string_view key,
                       bool hasKey, const std::string& localFile, RputExtra* extra) const;
  // Joins the blocks of extra.Progresses into the object.
  base::Error Mkfile(const base::Context& ctx, const std::vector<std::string>& hosts, rpc::Ret ret,
                     std::string_view key, bool hasKey, int64_t fsize, const RputExtra& extra) const;
  // Uploads the rest of block blkIdx (blkSize bytes) into ret.
  base::Error ResumableBput(const base::Context& ctx, const std::vector<std::string>& hosts, BlkputRet& ret,
                            base::ReaderAt& f, int blkIdx, int blkSize, const RputExtra& extra) const;

  base::Result<std::vector<std::string>> GetUpHostFromToken(std::string_view token) const;

 private:
  base::Error mkblk(const base::Context& ctx, const std::vector<std::string>& hosts, BlkputRet& ret, int blockSize,
                    std::string body) const;
  base::Error bput(const base::Context& ctx, BlkputRet& ret, std::string body) const;
};

// The last element of a path or key: trailing "/" dropped, then the text after the last "/";
// "." for an empty text, "/" for one of slashes only.
std::string BaseName(std::string_view path);

// The file part's "Content-Disposition" value. Backslashes are doubled, double quotes escaped,
// and line breaks written as "%0D" and "%0A" so a name cannot start a header of its own.
std::string FileDisposition(std::string_view fileName);

}  // namespace vamu::vamucli
