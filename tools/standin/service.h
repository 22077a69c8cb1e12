// The stand-in platform: one process that serves the platform's bucket-record and
// bucket-configuration service ("uc"), resource service ("rs": stat, delete), listing service
// ("rsf"), download service ("io"), upload service ("up", plus "up1".."upN" extra listeners; the
// one-request and multipart protocols, and the older form and block protocols),
// deleted-key query service ("query") and an admin service for tests ("admin"), each on its own
// 127.0.0.1 listener with an ephemeral port.
//
// Thread safety: after Start, requests are served on the servers' connection threads; every
// member they touch guards itself. Stop may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "config.h"
#include "faults.h"
#include "part_folder.h"
#include "store.h"

namespace vamu::standin {

// A reply held in memory.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

// A JSON error reply {"error": text}.
Reply ErrorReply(int status, std::string_view text);

class Service {
 public:
  explicit Service(Config cfg);
  ~Service();

  // Loads the objects of the configuration and starts every listener.
  base::Error Start();
  void Stop();
  // {"admin":"http://127.0.0.1:p", "uc":..., "rs":..., "rsf":..., "io":..., "query":...,
  //  "up":["http://...", ...]}: the first "up" entry is the main upload listener.
  std::string PortsJson() const;

 private:
  struct Listener {
    std::string name;  // "uc", "up", "up1", ...
    std::string kind;  // "uc", "rs", "rsf", "io", "up", "query", "admin"
    std::unique_ptr<base::http::Server> server;
    std::string url;
  };

  base::Error AddListener(const std::string& name, const std::string& kind);
  void Serve(const Listener& l, base::http::ResponseWriter& w, base::http::Request& r);
  Reply Dispatch(const Listener& l, const std::string& route, base::http::Request& r,
                 const std::optional<FaultRule>& fault);
  // Sends the reply; a fault's cut_body and stall shape its body (see faults.h).
  void Send(base::http::ResponseWriter& w, base::http::Request& r, const Reply& rep, const FaultRule* fault);
  std::string UrlOf(const std::string& name) const;

  // Management routes (management_routes.cc).
  base::Result<const AccountConfig*> Signed(base::http::Request& r);
  const BucketConfig* OwnedBucket(const std::string& name, const AccountConfig* acct) const;
  Reply BucketRecord(base::http::Request& r);
  Reply Domains(base::http::Request& r);
  Reply Regions(base::http::Request& r);
  Reply Stat(base::http::Request& r, bool remove);
  Reply List(base::http::Request& r);
  Reply DeletedQuery(base::http::Request& r);
  void Download(base::http::ResponseWriter& w, base::http::Request& r, const FaultRule* fault, int* status);

  // Upload routes (upload_routes.cc).
  base::Result<UpToken> Token(std::string_view authorization, const std::string& bucket, Reply* err);
  // An upload named by a part, completion or abort path, checked against the token.
  struct OpenedUpload {
    UpToken token;
    std::vector<std::string> segs;  // buckets, <bucket>, objects, <key>, uploads, <id>[, <n>]
    std::string key;
  };
  std::optional<OpenedUpload> OpenUpload(base::http::Request& r, Reply* err);
  Reply Put(base::http::Request& r);
  Reply InitUpload(base::http::Request& r);
  Reply UploadPart(base::http::Request& r, const std::optional<FaultRule>& fault);
  Reply CompleteUpload(base::http::Request& r);
  Reply AbortUpload(base::http::Request& r);
  Reply Finish(const UpToken& t, const std::string& bucket, ObjectMeta meta, const Staged& s,
               const std::string& wantMd5Hex);

  // Routes of the older upload protocols (legacy_routes.cc).
  Reply UpHosts(base::http::Request& r);
  Reply FormUpload(base::http::Request& r);
  Reply MakeBlock(base::http::Request& r, const std::string& host);
  Reply PutBlock(base::http::Request& r, const std::string& host);
  Reply MakeFile(base::http::Request& r);

  // Admin routes (admin_routes.cc).
  void Admin(base::http::ResponseWriter& w, base::http::Request& r);

  Config cfg_;
  Accounts accounts_;
  Store store_;
  PartFolder folder_;  // multipart uploads into buckets that drop bytes
  Faults faults_;
  RequestLog log_;
  std::vector<Listener> listeners_;
};

// The current time in Unix seconds.
int64_t NowUnix();
// A decimal count without sign or other characters, or nullopt.
std::optional<int64_t> Number(std::string_view text);

// Streams an object's bytes as a 200 reply, shaped by a fault's cut_body and stall as Send
// does; false when its file cannot be opened. An object whose bytes were dropped is answered by
// the caller (see kDroppedText).
bool SendFile(base::http::ResponseWriter& w, base::http::Request& r, const ObjectMeta& m, const FaultRule* fault);

// At a fault's point of a body: flushes what is written, then goes silent as the rule says.
// False when the reply must not go on (a hang, or the client gave up): the caller then drops
// the connection (throws base::http::ResetConnection).
bool StallBody(base::http::ResponseWriter& w, base::http::Request& r, const FaultRule& fault);

// The 410 error text of a download of an object whose bytes the stand-in dropped.
inline constexpr std::string_view kDroppedText = "the stand-in keeps no bytes of this bucket's objects (drop_bytes)";

// The route a request of a listener kind goes to ("put", "part", "stat", ...), or "unknown".
std::string RouteOf(const std::string& kind, const std::string& method, const std::string& path);

// Reads a whole request body of at most limit bytes (413 text "request body too large" above).
base::Result<std::string> ReadBody(base::http::Request& r, int64_t limit);

// A body reader for Store::Stage: reads r's body and fails when it holds more than limit bytes.
std::function<base::Result<size_t>(char*, size_t)> BodySource(base::http::Request& r, int64_t limit);

}  // namespace vamu::standin
