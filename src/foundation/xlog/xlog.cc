/*
 * Implements the request logger: ids, trace entries, contexts and log output. The constructor
 * functions settle the id and go through NewLogger, which builds the logger and gives it a
 * context. Trace entries pass through put, which writes the logger's own map and, while a
 * ReplyLink is live, the response's headers too. Log lines pass through output, which adds the
 * escaped id.
 */
#include "foundation/xlog/xlog.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/base64.h"
#include "foundation/xlog/stack.h"

namespace vamu::xlog {

namespace {

// The key under which a context holds a logger; its address is unique to this component.
const char kKey = 0;

const uint32_t kPid = static_cast<uint32_t>(::getpid());

bool EnvIsTrue(const char* name) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, "true") == 0;
}

std::atomic<int64_t> lastNanos{0};

// The current time in nanoseconds, never the same twice in this process.
int64_t UniqueNanos() {
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t last = lastNanos.load(std::memory_order_relaxed);
  for (;;) {
    // With last at 1000, a clock reading of 990 or 1000 gives 1001, and one of 1500 gives 1500.
    int64_t t = now > last ? now : last + 1;
    // A failed exchange reloads last, so t is worked out again from the value another thread
    // stored.
    if (lastNanos.compare_exchange_weak(last, t, std::memory_order_relaxed)) return t;
  }
}

HeaderPtr NewHeader(const std::string& reqId) {
  auto h = std::make_shared<base::http::Header>();
  h->Set("X-Reqid", reqId);
  return h;
}

// The request's id, made and set on the request when it has none.
std::string ReqIdOf(base::http::Request& req) {
  std::string id = req.header.Get("X-Reqid");
  if (id.empty()) {
    id = GenReqId();
    req.header.Set("X-Reqid", id);
  }
  return id;
}

base::Context RequestContext(const base::http::Request& req) {
  return UseReqCtx ? req.context() : base::Context::Background();
}

}  // namespace

bool UseReqCtx = EnvIsTrue("tovix_use_req_ctx");
bool ForceSpawnCtx = EnvIsTrue("tovix_force_spawn_ctx");

uint32_t pid() { return kPid; }

std::string GenReqId() {
  char b[12];
  uint32_t p = kPid;
  uint64_t t = static_cast<uint64_t>(UniqueNanos());
  // Shifting the bytes out one by one makes the layout independent of the machine's byte order:
  // process id 258 (0x102) gives 02 01 00 00.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((p >> (8 * i)) & 0xff);
  for (int i = 0; i < 8; ++i) b[4 + i] = static_cast<char>((t >> (8 * i)) & 0xff);
  return base::Base64Encode(std::string_view(b, sizeof b), base::B64::kUrl);
}

std::string LogReqId(std::string_view reqId) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(reqId.size());
  for (char c : reqId) {
    // As a signed char, a byte from 0x80 up would be negative and count as a control character;
    // unsigned, UTF-8 text passes unchanged. A newline becomes \x0a.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// ---- the logger

// The reply headers a request logger copies its trace entries into; h is cleared, under mu, by the
// thread that ends the request's context, before the writer that owns the headers goes away.
struct ReplyLink {
  std::mutex mu;
  base::http::Header* h = nullptr;
};

// logId_ is made from the member, since the parameter has been moved from by then; this needs
// reqId_ to stay declared before logId_.
Logger::Logger(Key, HeaderPtr h, std::string reqId)
    : h_(std::move(h)), reqId_(std::move(reqId)), logId_(LogReqId(reqId_)) {}

base::Context Logger::Context() {
  if (!hasCtx_) ChangeContext(base::Context::Background());
  if (!holdsSelf_) return base_;
  base::Context c = base::WithValue(base_, &kKey, shared_from_this());
  for (const auto& [k, v] : extra_) c = base::WithValue(c, k, v);
  return c;
}

void Logger::ChangeContext(const base::Context& ctx) {
  hasCtx_ = true;
  base_ = ctx;
  holdsSelf_ = !ctx.Value(&kKey);
  // Values added by CtxWithValue belonged to the old context and are dropped with it.
  extra_.clear();
}

base::Context Logger::CtxWithValue(const void* key, std::shared_ptr<const void> value) {
  if (!hasCtx_) ChangeContext(base::Context::Background());
  // The value waits in extra_ so that it can go on top of the logger. Storing the finished context
  // in base_ instead would make the logger hold a reference to itself.
  if (holdsSelf_) {
    extra_.emplace_back(key, std::move(value));
  } else {
    base_ = base::WithValue(base_, key, std::move(value));
  }
  return Context();
}

LoggerPtr Logger::WithContext(const base::Context& ctx) {
  auto xl = std::make_shared<Logger>(Key{}, h_, reqId_);
  // The copy shares the reply link, so its entries reach the same response and stop when that
  // request ends.
  xl->reply_ = reply_;
  xl->ChangeContext(ctx);
  return xl;
}

LoggerPtr Logger::Spawn() {
  if (ForceSpawnCtx) return SpawnWithCtx();
  // The child gets no reply link, so its entries stay in its own map.
  auto xl = std::make_shared<Logger>(Key{}, NewHeader(reqId_), reqId_);
  xl->ChangeContext(base::Context::Background());
  return xl;
}

LoggerPtr Logger::SpawnWithCtx() {
  auto xl = std::make_shared<Logger>(Key{}, NewHeader(reqId_), reqId_);
  // ChangeContext would not do here: this logger's context already holds a logger, so the child
  // would not be put on top of it. The fields are set by hand instead, and base_ takes the
  // parent's context.
  xl->hasCtx_ = true;
  xl->holdsSelf_ = true;
  xl->base_ = Context();
  return xl;
}

std::vector<std::string> Logger::Xget() const {
  const auto* v = h_->Values("X-Log");
  return v ? *v : std::vector<std::string>{};
}

void Logger::Xput(const std::vector<std::string>& logs) {
  for (const auto& l : logs) put("X-Log", l, false);
}

void Logger::Xprof2(std::string_view modFn, std::chrono::nanoseconds dur, const base::Error& err) {
  std::string e(modFn);
  // The division drops the fraction: "db.get" after 12.7 ms with the error "timeout" gives
  // "db.get:12/timeout", and under 1 ms without an error just "db.get".
  int64_t ms = dur.count() / 1000000;
  if (ms > 0) e += ":" + std::to_string(ms);
  if (err) {
    std::string t = err->text();
    e += '/';
    e.append(t, 0, 32);
  }
  put("X-Log", e, false);
}

void Logger::Xprof(std::string_view modFn, std::chrono::steady_clock::time_point start, const base::Error& err) {
  Xprof2(modFn, std::chrono::steady_clock::now() - start, err);
}

void Logger::Xtrack(std::string_view modFn, std::chrono::steady_clock::time_point start,
                    const base::Error* errTrack) {
  // The pointer is followed only now, so the entry shows the error the operation ended with.
  Xprof(modFn, start, errTrack ? *errTrack : nullptr);
}

std::vector<std::string> Logger::XgetTag() const {
  const auto* v = h_->Values("X-Tag");
  return v ? *v : std::vector<std::string>{};
}

void Logger::XputTag(const std::vector<std::string>& tags) {
  for (const auto& t : tags) put("X-Tag", t, false);
}

void Logger::Xuid(uint32_t uid) { put("X-Uid", std::to_string(uid), true); }

void Logger::appendOne(std::string_view name, std::string item) {
  // With "a" present, item "b" gives "a;b". The old value is read from the logger's own map, and
  // put then sets the joined text in the reply as well.
  if (h_->Has(name)) item = h_->Get(name) + ";" + item;
  put(name, item, true);
}

void Logger::put(std::string_view name, const std::string& value, bool set) {
  if (set) {
    h_->Set(name, value);
  } else {
    h_->Add(name, value);
  }
  if (!reply_) return;
  // The lock is held across the write, so the callback that clears h has to wait and the headers
  // cannot go away halfway. The logger's own map needs no lock, as it belongs to one unit of work.
  std::lock_guard g(reply_->mu);
  if (!reply_->h) return;
  if (set) {
    reply_->h->Set(name, value);
  } else {
    reply_->h->Add(name, value);
  }
}

void Logger::output(int lvl, const base::SourceLocation& loc, std::string_view text) {
  log::Std().Output(logId_, lvl, loc, text);
}

void Logger::panic(const base::SourceLocation& loc, const std::string& text) {
  // Written before the throw, so the message is in the log even when the exception is caught.
  output(log::Lpanic, loc, text);
  throw log::PanicError(text);
}

void Logger::stack(const base::SourceLocation& loc, std::string text, bool all) {
  text += '\n';
  text += all ? AllThreadStacks(1 << 20) : ThisThreadStack();
  text += '\n';
  output(log::Lerror, loc, text);
}

// ---- constructors and context plumbing

LoggerPtr NewLogger(std::string reqId, HeaderPtr h, const base::Context* ctx) {
  // Has to come before the id is moved into the logger below.
  if (!h) h = NewHeader(reqId);
  auto xl = std::make_shared<Logger>(Logger::Key{}, std::move(h), std::move(reqId));
  xl->ChangeContext(ctx ? *ctx : base::Context::Background());
  return xl;
}

LoggerPtr New(base::http::ResponseWriter& w, base::http::Request& req) {
  std::string id = ReqIdOf(req);
  w.header().Set("X-Reqid", id);
  base::Context ctx = RequestContext(req);
  LoggerPtr xl = NewLogger(std::move(id), nullptr, &ctx);
  auto link = std::make_shared<ReplyLink>();
  // Set before the callback is registered; set afterwards, it could overwrite the clearing done by
  // a context that ended in between. The callback has its own reference to link, so it can run
  // after the logger is gone.
  link->h = &w.header();
  // The server ends the request's context when the handler returns, while the writer still
  // exists; a context that has ended already gets no link at all.
  if (!req.ctx.OnDone([link] {
        std::lock_guard g(link->mu);
        link->h = nullptr;
      })) {
    // No lock is needed, because the link has not been given to a logger yet.
    link->h = nullptr;
  }
  xl->reply_ = std::move(link);
  return xl;
}

LoggerPtr NewWithReq(base::http::Request& req) {
  base::Context ctx = RequestContext(req);
  return NewLogger(ReqIdOf(req), nullptr, &ctx);
}

LoggerPtr NewDummy() { return NewLogger(GenReqId()); }

LoggerPtr NewDummyWithCtx(const base::Context& ctx) { return NewLogger(GenReqId(), nullptr, &ctx); }

base::Context NewContext(const base::Context& ctx, const LoggerPtr& xl) {
  return base::WithValue(ctx, &kKey, xl);
}

LoggerPtr FromContext(const base::Context& ctx) {
  // The context hands out pointers to const; loggers are created non-const, so casting back is
  // valid.
  return std::const_pointer_cast<Logger>(ctx.ValueAs<Logger>(&kKey));
}

LoggerPtr FromContextSafe(const base::Context& ctx) {
  if (LoggerPtr xl = FromContext(ctx)) return xl;
  // The new logger is not stored in ctx, so a second call with the same ctx makes another one with
  // a different id.
  return NewDummyWithCtx(ctx);
}

}  // namespace vamu::xlog
