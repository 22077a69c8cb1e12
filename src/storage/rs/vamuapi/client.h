// The platform's bucket-management client: one Client per set of credentials, every request
// signed by the older client library's wrex transport, and Bucket handles naming one bucket.
// It lists a bucket page by page, makes private download URLs and upload tokens, and stats,
// deletes, moves, copies, re-types and fetches objects singly and in batches.
//
// The Client is an RPC client (CtxClient) whose HTTP client signs; every call of CtxClient
// works on it and is signed. Entry names in paths are the URL-safe Base64 of "bucket:key", so
// no bucket name or key can change a path.
//
// Thread safety: a Client may be used from many threads at once; its settings are read only,
// except that the owner of a Client may change RSFHost while no other thread uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/transport.h"
#include "rpc/rpc/ctx_client.h"
#include "storage/auth/wrex.h"
#include "storage/legacy/uploader.h"
#include "storage/rs/vamuapi/records.h"

namespace vamu::vamuapi {

struct Config {
  std::string AccessKey;
  std::string SecretKey;
  std::string RSHost;   // resource-service base URL
  std::string RSFHost;  // listing-service base URL
  std::string IoHost;   // download-service base URL, also used for fetches
  std::vector<std::string> UpHosts;
  std::shared_ptr<base::http::Transport> Transport;  // null: the engine's default transport
};

// The platform's default listing-service host name (a build setting), and its http URL.
const std::string& DefaultRsfHostName();
std::string DefaultRSFHost();

// The download host and upload hosts of one zone of the platform.
struct Zone {
  std::string IoHost;
  std::vector<std::string> UpHosts;
};
// The five zones, by zone number.
const std::vector<Zone>& Zones();

class Bucket;

class Client : public rpc::CtxClient, public Config {
 public:
  // See New.
  Client(int zone, const Config* cfg);

  vamuapi::Bucket Bucket(std::string name) const;

  // baseUrl + ("?e=" or "&e=") + the deadline (now + policy's Expires, 3600 s when none or 0)
  // + "&token=" + the token signature of everything before it.
  std::string MakePrivateUrl(std::string_view baseUrl, const GetPolicy* policy) const;
  // The data-carrying signature of the policy's JSON, Expires turned into a deadline (3600 s
  // from now when 0).
  std::string MakeUptoken(const PutPolicy& policy) const;

  // A form POST of the given "op" values to RSHost + "/batch", the reply decoded into ret.
  base::Error Batch(const base::Context& ctx, rpc::Ret ret, const std::vector<std::string>& ops) const;

  const wrex::Mac& mac() const { return *mac_; }

  // The clock of deadlines (tests replace it).
  base::Clock* clock = &base::RealClock();

 private:
  std::shared_ptr<const wrex::Mac> mac_;
};

// A client of the given zone (0 to 4) and settings (none: all empty). An empty AccessKey takes
// both keys from the process-wide defaults (v7conf); empty hosts take the platform's defaults
// and the zone's hosts. A zone out of range throws log::PanicError "invalid config: invalid
// zone".
std::shared_ptr<Client> New(int zone, const Config* cfg);

// One listing page: the items, and the marker to continue from (empty on the last page, which
// comes with ErrEOF()).
struct ListPage {
  std::vector<ListItem> items;
  std::string marker;
};

// A handle on one bucket of a client; a plain value. The client must outlive it.
class Bucket {
 public:
  Bucket(const Client* conn, std::string name) : Conn(conn), Name(std::move(name)) {}

  base::Result<Entry> Stat(const base::Context& ctx, std::string_view key) const;
  base::Error Delete(const base::Context& ctx, std::string_view key) const;
  base::Error Move(const base::Context& ctx, std::string_view keySrc, std::string_view keyDest) const;
  base::Error MoveEx(const base::Context& ctx, std::string_view keySrc, std::string_view bucketDest,
                     std::string_view keyDest) const;
  base::Error Copy(const base::Context& ctx, std::string_view keySrc, std::string_view keyDest) const;
  base::Error ChangeMime(const base::Context& ctx, std::string_view key, std::string_view mime) const;
  base::Error Fetch(const base::Context& ctx, std::string_view key, std::string_view url) const;
  // One page of keys after marker that begin with prefix, at most limit of them (> 0).
  base::Result<ListPage> List(const base::Context& ctx, std::string_view prefix, std::string_view marker,
                              int limit) const;
  // The same with each object's part sizes.
  base::Result<ListPage> ListWithParts(const base::Context& ctx, std::string_view prefix, std::string_view marker,
                                       int limit) const;
  base::Result<std::vector<BatchStatItemRet>> BatchStat(const base::Context& ctx,
                                                         const std::vector<std::string>& keys) const;
  base::Result<std::vector<BatchItemRet>> BatchDelete(const base::Context& ctx,
                                                      const std::vector<std::string>& keys) const;
  base::Result<std::vector<BatchItemRet>> BatchMove(const base::Context& ctx, const std::vector<KeyPair>& pairs) const;
  base::Result<std::vector<BatchItemRet>> BatchCopy(const base::Context& ctx, const std::vector<KeyPair>& pairs) const;

  // Uploads through the older upload client over the client's UpHosts, unsigned (a token for
  // "bucket:key", or the bucket alone without a key, valid for 3600 s, authorises them). The
  // form uploads send the data in one multipart POST; the R variants in 4 MiB blocks.
  base::Error Put(const base::Context& ctx, rpc::Ret ret, std::string_view key, std::shared_ptr<base::Reader> data,
                  int64_t size, const vamucli::PutExtra* extra) const;
  base::Error PutWithoutKey(const base::Context& ctx, rpc::Ret ret, std::shared_ptr<base::Reader> data, int64_t size,
                            const vamucli::PutExtra* extra) const;
  base::Error PutFile(const base::Context& ctx, rpc::Ret ret, std::string_view key, const std::string& localFile,
                      vamucli::PutExtra* extra) const;
  base::Error PutFileWithoutKey(const base::Context& ctx, rpc::Ret ret, const std::string& localFile,
                                vamucli::PutExtra* extra) const;
  base::Error Rput(const base::Context& ctx, rpc::Ret ret, std::string_view key, std::shared_ptr<base::ReaderAt> data,
                   int64_t size, vamucli::RputExtra* extra) const;
  base::Error RputWithoutKey(const base::Context& ctx, rpc::Ret ret, std::shared_ptr<base::ReaderAt> data,
                             int64_t size, vamucli::RputExtra* extra) const;
  base::Error RputFile(const base::Context& ctx, rpc::Ret ret, std::string_view key, const std::string& localFile,
                       vamucli::RputExtra* extra) const;
  base::Error RputFileWithoutKey(const base::Context& ctx, rpc::Ret ret, const std::string& localFile,
                                 vamucli::RputExtra* extra) const;

  const Client* Conn;
  std::string Name;

 private:
  base::Result<ListPage> list(const base::Context& ctx, std::string_view prefix, std::string_view marker, int limit,
                              bool needParts) const;
  base::Error call(const base::Context& ctx, std::string_view host, std::string_view path) const;
  // The upload client and the token for scope.
  vamucli::Uploader uploader() const;
  std::string uptoken(std::string_view scope) const;
};

// Path builders: "/move/" + b64(bucketSrc:keySrc) + "/" + b64(bucketDest:keyDest), the same
// with "/copy/", and "/chgm/" + b64(bucket:key) + "/mime/" + b64(mime).
std::string URIMove(std::string_view bucketSrc, std::string_view keySrc, std::string_view bucketDest,
                    std::string_view keyDest);
std::string URICopy(std::string_view bucketSrc, std::string_view keySrc, std::string_view bucketDest,
                    std::string_view keyDest);
std::string URIChangeMime(std::string_view bucket, std::string_view key, std::string_view mime);
// "/fetch/" + b64(url) + "/to/" + b64(bucket:key).
std::string URIFetch(std::string_view bucket, std::string_view key, std::string_view url);

}  // namespace vamu::vamuapi
