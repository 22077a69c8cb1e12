/*
 * Serves each listener's HTTP requests and mixes in the configured test faults. Start opens the
 * store, loads the configured objects, then brings up the listeners. From there Serve is a
 * request's path: RouteOf names the route, a fault rule may be taken for it, Dispatch runs the
 * handler and Send writes the reply. Admin requests skip the faults and the log, and downloads
 * write their own reply instead of returning one. Handlers read the listener list without a lock,
 * so it must be complete before serving begins.
 */
#include "service.h"

#include <charconv>
#include <chrono>
#include <thread>

#include "base/base64.h"
#include "base/http/errors.h"
#include <cstring>

namespace vamu::standin {

using base::Error;
using base::Result;
using base::NewError;
namespace http = base::http;

namespace {

// Cuts a path at its slashes, skipping the first character, which is taken to be the leading
// slash. Empty segments are kept and count in RouteOf: "/stat/x" gives "stat" and "x", "/stat/"
// gives "stat" and an empty string, "/" gives one empty string.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> segs;
  size_t i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    segs.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return segs;
}

}  // namespace

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<int64_t> Number(std::string_view t) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops at the first character it cannot use, so "12a" yields 12 with the pointer
  // short of the end. Empty text and values beyond int64_t come back as an error code; "-5" parses
  // and fails the last test.
  if (ec != std::errc() || p != t.data() + t.size() || v < 0) return std::nullopt;
  return v;
}

Reply ErrorReply(int status, std::string_view text) {
  base::json::Writer w;
  w.Raw("{\"error\":");
  w.String(text.empty() ? http::ReasonPhrase(status) : text);
  w.Char('}');
  return Reply{status, w.str()};
}

// The method counts for the "io" and "up" kinds alone; the other kinds match on the path whatever
// the method. What fits nothing is "unknown", which Dispatch answers with 404, so a wrong method
// on an upload path gets 404 and not 405.
std::string RouteOf(const std::string& kind, const std::string& method, const std::string& path) {
  auto segs = Split(path);
  if (kind == "uc") {
    if (path.rfind("/bucket/", 0) == 0 && segs.size() == 2) return "bucket";
    if (path == "/v3/domains") return "domains";
    if (path == "/v4/query") return "regions";
    if (path == "/v1/query") return "hosts";
  } else if (kind == "rs") {
    if (path.rfind("/stat/", 0) == 0 && segs.size() == 2) return "stat";
    if (path.rfind("/delete/", 0) == 0 && segs.size() == 2) return "delete";
  } else if (kind == "rsf") {
    if (path == "/list") return "list";
  } else if (kind == "io") {
    if (segs.size() >= 2 && !segs[0].empty() && (method == "GET" || method == "HEAD")) return "io";
  } else if (kind == "query") {
    if (path == "/query") return "query";
  } else if (kind == "up") {
    if (path.rfind("/put/", 0) == 0 && method == "POST") return "put";
    if (path == "/" && method == "POST") return "form";
    if (path.rfind("/mkblk/", 0) == 0 && segs.size() == 2 && method == "POST") return "mkblk";
    if (path.rfind("/bput/", 0) == 0 && segs.size() == 3 && method == "POST") return "bput";
    if (path.rfind("/mkfile/", 0) == 0 && method == "POST") return "mkfile";
    // The number of segments tells the multipart calls apart: five end at "uploads", a sixth is
    // the upload id, a seventh the part number. The key has to fit in one segment, since a bare
    // slash in it would shift the later ones.
    if (segs.size() >= 5 && segs[0] == "buckets" && segs[2] == "objects" && segs[4] == "uploads") {
      if (segs.size() == 5 && method == "POST") return "init";
      if (segs.size() == 6 && method == "POST") return "complete";
      if (segs.size() == 6 && method == "DELETE") return "abort";
      if (segs.size() == 7 && method == "PUT") return "part";
    }
  }
  return "unknown";
}

Result<std::string> ReadBody(http::Request& r, int64_t limit) {
  if (r.contentLength > limit) return NewError("request body too large");
  std::string out;
  if (!r.body) return out;
  char buf[64 * 1024];
  for (;;) {
    auto [n, err] = r.body->Read(buf);
    out.append(buf, n);
    if (static_cast<int64_t>(out.size()) > limit) return NewError("request body too large");
    if (err == base::ErrEOF()) return out;
    if (err) return err;
  }
}

// The returned function holds r by reference, so it must not be called once the request is gone.
// The total sits behind a shared_ptr, so copies of the std::function count together.
std::function<base::Result<size_t>(char*, size_t)> BodySource(http::Request& r, int64_t limit) {
  auto total = std::make_shared<int64_t>(0);
  return [&r, limit, total](char* buf, size_t cap) -> base::Result<size_t> {
    if (!r.body) return size_t{0};
    // A return of 0 means the end of the body to the caller, so a read that gives neither bytes
    // nor an error is tried again.
    for (;;) {
      auto [n, err] = r.body->Read(std::span<char>(buf, cap));
      *total += static_cast<int64_t>(n);
      if (*total > limit) return NewError("request body too large");
      if (n > 0) return n;  // an error after the bytes shows again on the next read
      if (err == base::ErrEOF()) return size_t{0};
      if (err) return err;
    }
  };
}

Service::Service(Config cfg) : cfg_(std::move(cfg)) {
  for (const auto& a : cfg_.accounts) accounts_[a.access_key] = a;
}

Service::~Service() { Stop(); }

Error Service::AddListener(const std::string& name, const std::string& kind) {
  http::ServerConfig sc;
  auto port = cfg_.ports.find(name);
  sc.addr = "127.0.0.1:" + std::to_string(port == cfg_.ports.end() ? 0 : port->second);
  sc.readHeaderTimeout = std::chrono::seconds(30);
  sc.idleTimeout = std::chrono::seconds(120);
  sc.maxHeaderBytes = 64 * 1024;
  Listener l;
  l.name = name;
  l.kind = kind;
  // The handler keeps this index and not a reference, because l is a local that is moved into the
  // list at the end. Nothing else may be added to the list in between.
  size_t index = listeners_.size();
  l.server = std::make_unique<http::Server>(
      sc, http::MakeHandler([this, index](http::ResponseWriter& w, http::Request& r) {
        Serve(listeners_[index], w, r);
      }));
  // A given port may still be held a moment by the process this one replaces: tried for 10 s.
  // Only listening here: connections wait in the listen queue until every listener is in the
  // list that the handlers read, and Start serves them.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    Error err = l.server->Listen();
    if (!err) break;
    if (port == cfg_.ports.end() || std::chrono::steady_clock::now() > until)
      return base::Wrap(err, "standin: listen for " + name);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  l.url = "http://" + l.server->Addr();
  listeners_.push_back(std::move(l));
  return nullptr;
}

// The store is filled before the listeners come up, so the first request already finds the
// configured objects. An error returns at once, and listeners already open stay so until Stop.
Error Service::Start() {
  if (Error err = store_.Open(cfg_)) return err;
  for (const auto& o : cfg_.objects) {
    size_t off = 0;
    auto staged = !o.file.empty() ? store_.StageFiles({o.file})
                                  : store_.Stage([&](char* buf, size_t cap) -> base::Result<size_t> {
                                      size_t n = std::min(cap, o.data.size() - off);
                                      std::memcpy(buf, o.data.data() + off, n);
                                      off += n;
                                      return n;
                                    });
    if (staged.err) return staged.err;
    // Stored by an earlier run over this directory: kept as it is (with its put time).
    if (auto old = store_.Get(o.bucket, o.key); old && old->hash == base::UrlsafeBase64(staged.value.hash)) {
      store_.Discard(staged.value);
      continue;
    }
    ObjectMeta meta;
    meta.key = o.key;
    meta.fsize = staged.value.size;
    meta.hash = base::UrlsafeBase64(staged.value.hash);
    meta.md5 = base::Hex(staged.value.md5);
    meta.mimeType = o.mime_type.empty() ? "application/octet-stream" : o.mime_type;
    if (auto c = store_.Commit(o.bucket, meta, staged.value, false); c.err) return c.err;
  }
  // Every listener is in the list before any serves: the list does not change under a handler.
  listeners_.reserve(7 + static_cast<size_t>(cfg_.extra_up_listeners));
  // "up" is added before the numbered listeners, which makes it the first entry of the "up" array
  // in PortsJson.
  for (const char* k : {"admin", "uc", "rs", "rsf", "io", "query", "up"})
    if (Error err = AddListener(k, k)) return err;
  for (int i = 1; i <= cfg_.extra_up_listeners; ++i)
    if (Error err = AddListener("up" + std::to_string(i), "up")) return err;
  for (auto& l : listeners_)
    if (Error err = l.server->Start()) return base::Wrap(err, "standin: serve " + l.name);
  return nullptr;
}

void Service::Stop() {
  for (auto& l : listeners_)
    if (l.server) l.server->Close();
}

std::string Service::UrlOf(const std::string& name) const {
  for (const auto& l : listeners_)
    if (l.name == name) return l.url;
  return "";
}

std::string Service::PortsJson() const {
  base::json::Writer w;
  w.Char('{');
  bool first = true;
  for (const auto& l : listeners_) {
    if (l.kind == "up") continue;
    if (!first) w.Char(',');
    first = false;
    w.String(l.name);
    w.Char(':');
    w.String(l.url);
  }
  // This comma needs a member before it, so the text is valid JSON once Start has added the
  // listeners of the other kinds.
  w.Raw(",\"up\":[");
  first = true;
  for (const auto& l : listeners_) {
    if (l.kind != "up") continue;
    if (!first) w.Char(',');
    first = false;
    w.String(l.url);
  }
  w.Raw("]}");
  return w.str();
}

namespace {

// Goes silent as a stalling rule says: stall_ms, or with hang until the client closes its
// connection (or the server stops). True when the reply may go on.
bool Wait(http::Request& r, const FaultRule& f) {
  if (f.hang) {
    while (r.ctx.SleepFor(std::chrono::hours(1))) {
    }
    return false;
  }
  return r.ctx.SleepFor(std::chrono::milliseconds(f.stall_ms));
}

// What a rule did to a reply's body, for the request log; empty when nothing.
std::string BodyFaultText(const FaultRule* f) {
  if (!f || f->cut_body < 0) return "";
  if (!Stalls(*f)) return "cut body";
  return f->hang ? "hang in body" : "stall in body";
}

}  // namespace

bool StallBody(http::ResponseWriter& w, http::Request& r, const FaultRule& fault) {
  // Without the flush the bytes written so far could wait in a buffer, and the client would see
  // the silence before them instead of after.
  w.Flush();
  return Wait(r, fault);
}

void Service::Send(http::ResponseWriter& w, http::Request& r, const Reply& rep, const FaultRule* fault) {
  w.header().Set("Content-Type", rep.contentType);
  // The full length is declared even when the body will be cut. For a 100-byte body and a cut_body
  // of 40 the client gets 40 bytes, then a closed connection or a stall followed by the other 60.
  // A cut at or past the end changes nothing.
  w.header().Set("Content-Length", std::to_string(rep.body.size()));
  w.WriteHeader(rep.status);
  std::string_view body = rep.body;
  const int64_t cut = fault ? fault->cut_body : -1;
  if (cut >= 0 && static_cast<size_t>(cut) < body.size()) {
    w.WriteString(body.substr(0, static_cast<size_t>(cut)));
    // Without a stall the reply stays short of its declared length: the server closes the
    // connection after these bytes.
    if (!Stalls(*fault)) return;
    if (!StallBody(w, r, *fault)) throw http::ResetConnection{};
    body.remove_prefix(static_cast<size_t>(cut));
  }
  w.WriteString(body);
}

void Service::Serve(const Listener& l, http::ResponseWriter& w, http::Request& r) {
  if (l.kind == "admin") {
    try {
      Admin(w, r);
    } catch (const std::exception& e) {
      Send(w, r, ErrorReply(500, e.what()), nullptr);
    }
    return;
  }
  LogEntry entry;
  entry.listener = l.name;
  entry.method = r.method;
  entry.target = LoggableTarget(r.requestURI);
  entry.route = RouteOf(l.kind, r.method, r.url.path);
  std::optional<FaultRule> fault = faults_.Take(entry.route, l.name, r.url.path);
  const FaultRule* f = fault ? &*fault : nullptr;
  // The destructor writes the entry, so a request that returns early or ends in a thrown
  // ResetConnection is logged too. A status still at 0 is filled in from the writer.
  struct Logger {
    RequestLog& log;
    LogEntry& e;
    http::ResponseWriter& w;
    ~Logger() {
      if (e.status == 0) e.status = w.status();
      log.Add(e);
    }
  } logger{log_, entry, w};
  // A stall before the reply's headers, once the request has been served.
  auto stallBeforeHeaders = [&] {
    if (!f || f->cut_body >= 0 || !Stalls(*f)) return;
    entry.fault += std::string(entry.fault.empty() ? "" : ", ") + (f->hang ? "hang" : "stall");
    if (!Wait(r, *f)) throw http::ResetConnection{};
  };
  if (f && f->delay_ms > 0) {
    entry.fault = "delay";
    if (!r.ctx.SleepFor(std::chrono::milliseconds(f->delay_ms))) return;
  }
  // Without after, the fault takes the request's place: no route runs and the store is left as it
  // was. With after, further down, the route runs first and its changes stay, whatever the client
  // is then told.
  if (f && !f->after && (f->reset || f->status)) {
    if (f->reset) {
      entry.fault = "reset";
      throw http::ResetConnection{};
    }
    entry.fault = "status";
    entry.status = f->status;
    stallBeforeHeaders();
    if (!BodyFaultText(f).empty()) entry.fault += ", " + BodyFaultText(f);
    Send(w, r, ErrorReply(f->status, f->error), f);
    return;
  }
  if (entry.route == "io") {
    stallBeforeHeaders();
    if (!BodyFaultText(f).empty()) entry.fault = BodyFaultText(f);
    Download(w, r, f, &entry.status);
    return;
  }
  Reply rep;
  // Only the handler runs inside the try: its exception becomes a 500 reply, while a
  // ResetConnection thrown further down leaves Serve and reaches the server.
  try {
    rep = Dispatch(l, entry.route, r, fault);
  } catch (const std::exception& e) {
    rep = ErrorReply(500, e.what());
  }
  if (f && f->after) {
    // For a reset the log keeps the status the route produced, which the client does not get to
    // see. If the rule names a status, the later assignment replaces this one.
    entry.status = rep.status;
    if (f->reset) {
      entry.fault = "reset after";
      throw http::ResetConnection{};
    }
    if (f->status) {
      entry.fault = "status after";
      rep = ErrorReply(f->status, f->error);
    }
  }
  if (f && (f->wrong_md5 || f->wrong_etag)) entry.fault = "wrong digest";
  if (!BodyFaultText(f).empty()) entry.fault = BodyFaultText(f);
  entry.status = rep.status;
  stallBeforeHeaders();
  Send(w, r, rep, f);
}

// A new route needs a line here and one in RouteOf, or it ends in the 404. Downloads are absent
// because Serve sends them to Download itself.
Reply Service::Dispatch(const Listener& l, const std::string& route, http::Request& r,
                        const std::optional<FaultRule>& fault) {
  if (route == "bucket") return BucketRecord(r);
  if (route == "domains") return Domains(r);
  if (route == "regions") return Regions(r);
  if (route == "stat") return Stat(r, false);
  if (route == "delete") return Stat(r, true);
  if (route == "list") return List(r);
  if (route == "query") return DeletedQuery(r);
  if (route == "put") return Put(r);
  if (route == "init") return InitUpload(r);
  if (route == "part") return UploadPart(r, fault);
  if (route == "complete") return CompleteUpload(r);
  if (route == "abort") return AbortUpload(r);
  if (route == "hosts") return UpHosts(r);
  if (route == "form") return FormUpload(r);
  if (route == "mkblk") return MakeBlock(r, l.url);
  if (route == "bput") return PutBlock(r, l.url);
  if (route == "mkfile") return MakeFile(r);
  return ErrorReply(404, "404 page not found");
}

}  // namespace vamu::standin
