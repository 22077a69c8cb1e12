/*
 * Exercises request loggers, from the making of request IDs through trace headers and contexts to
 * the lines they log. A logger ties together an ID, a header that collects trace entries and a
 * context from which the logger can be found again. Derived loggers share or replace these parts,
 * and the tests compare pointers to tell sharing from copying. For a served request the entries
 * also reach the reply, but only until the request's context ends. The context switches are
 * process-wide, so the tests that change them put the old values back.
 */
#include "foundation/xlog/xlog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include "base/base64.h"
#include "foundation/log_capture.h"
#include "foundation/recorder.h"
#include "foundation/xlog/stack.h"

namespace vamu::xlog {
namespace {

using namespace std::chrono_literals;

using Capture = testing::LogCapture;

TEST(ReqId, Shape) {
  auto now = std::chrono::system_clock::now();
  std::string id = GenReqId();
  ASSERT_EQ(id.size(), 16u);
  EXPECT_TRUE(std::regex_match(id, std::regex("^[A-Za-z0-9_-]{16}$"))) << id;
  // Sixteen URL-safe base64 characters carry exactly 12 bytes, so there is no padding. The first
  // four are the process ID and the other eight the time in nanoseconds since the epoch, both with
  // the low byte first.
  auto raw = base::Base64Decode(id, base::B64::kUrl);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 12u);
  uint32_t p = 0;
  uint64_t t = 0;
  for (int i = 0; i < 4; ++i) p |= uint32_t(uint8_t((*raw)[i])) << (8 * i);
  for (int i = 0; i < 8; ++i) t |= uint64_t(uint8_t((*raw)[4 + i])) << (8 * i);
  EXPECT_EQ(p, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(p, pid());
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // The five seconds of slack allow for a slow run and dwarf what the conversion to double rounds
  // away.
  EXPECT_NEAR(static_cast<double>(t), static_cast<double>(ns), 5e9);
}

TEST(ReqId, UniqueAcrossThreadsWithOneProcessPrefix) {
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> th;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread appends only to its own vector, and the outer vector has its full size
    // beforehand, so no lock is needed.
    th.emplace_back([&ids, i] {
      for (int j = 0; j < kEach; ++j) ids[i].push_back(GenReqId());
    });
  }
  for (auto& t : th) t.join();
  std::set<std::string> all;
  // Five characters cover 30 bits, all within the 32-bit process ID. A sixth would take in bits of
  // the time and differ between IDs.
  std::string prefix = ids[0][0].substr(0, 5);
  for (auto& v : ids) {
    for (auto& id : v) {
      all.insert(id);
      ASSERT_EQ(id.substr(0, 5), prefix);
    }
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

TEST(Xlog, ServedRequestLoggerStopsWritingTheReplyWhenTheRequestEnds) {
  base::http::Request req;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  req.ctx = ctx;
  auto w = std::make_unique<testing::Recorder>();
  auto xl = New(*w, req);
  // This logger has a context that is never cancelled, yet it shares the header and must lose its
  // link to the reply along with the first one.
  auto other = xl->WithContext(base::Context::Background());
  xl->Xlog("during");
  xl->Xtag("a");
  EXPECT_EQ(*w->h.Values("X-Log"), std::vector<std::string>{"during"});
  EXPECT_EQ(w->h.Get("X-Tag"), "a");
  cancel();  // the server ends the request's context when the handler returns
  // The reply no longer exists from here on, so a logger that still wrote to it would touch freed
  // memory.
  w.reset();
  xl->Xlog("after");
  other->Xlog("other");
  xl->Xtag("b");
  xl->Xuid(7);
  // Entries go on collecting in the loggers' shared header after the link to the reply is cut.
  EXPECT_EQ(xl->Xget(), (std::vector<std::string>{"during", "after", "other"}));
  EXPECT_EQ(xl->XgetTag(), std::vector<std::string>{"a;b"});

  // A request whose context has ended already gets no link to the reply at all.
  testing::Recorder late;
  auto xl2 = New(late, req);
  xl2->Xlog("x");
  EXPECT_FALSE(late.h.Has("X-Log"));
  EXPECT_EQ(xl2->Xget(), std::vector<std::string>{"x"});
}

TEST(Xlog, RequestIdOfAServedRequest) {
  {
    base::http::Request req;
    testing::Recorder w;
    // The request brings no ID, so one is generated and set on both the request and the reply.
    auto xl = New(w, req);
    ASSERT_EQ(xl->ReqId().size(), 16u);
    EXPECT_EQ(req.header.Get("X-Reqid"), xl->ReqId());
    EXPECT_EQ(w.h.Get("X-Reqid"), xl->ReqId());
    xl->Xlog("entry");  // the trace headers are the response's
    EXPECT_EQ(w.h.Get("X-Log"), "entry");
  }
  {
    base::http::Request req;
    req.header.Set("X-Reqid", "client-id");
    testing::Recorder w;
    EXPECT_EQ(New(w, req)->ReqId(), "client-id");
    EXPECT_EQ(w.h.Get("X-Reqid"), "client-id");
  }
  // The request's context only when asked for.
  bool saved = UseReqCtx;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelling beforehand makes the choice visible: Done() is true only if the logger took over
  // the request's context.
  cancel();
  for (bool use : {false, true}) {
    UseReqCtx = use;
    base::http::Request req;
    req.ctx = ctx;
    testing::Recorder w;
    EXPECT_EQ(New(w, req)->Context().Done(), use);
    EXPECT_EQ(NewWithReq(req)->Context().Done(), use);
  }
  UseReqCtx = saved;
}

TEST(Xlog, RequestIdOfAnOutgoingRequest) {
  base::http::Request req;
  auto xl = NewWithReq(req);
  EXPECT_EQ(xl->ReqId().size(), 16u);
  EXPECT_EQ(req.header.Get("X-Reqid"), xl->ReqId());
  // A fresh logger's header holds its ID and nothing else.
  EXPECT_EQ(xl->Header().size(), 1u);
  EXPECT_EQ(xl->Header().Get("X-Reqid"), xl->ReqId());

  base::http::Request req2;
  req2.header.Set("X-Reqid", "given-id");
  EXPECT_EQ(NewWithReq(req2)->ReqId(), "given-id");
  EXPECT_NE(NewDummy()->ReqId(), NewDummy()->ReqId());
}

TEST(Xlog, TimingEntries) {
  std::string long_msg = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string utf8 = std::string(31, 'a') + "\xc3\xa9tail";  // the cut falls inside a character
  // Durations are cut down to whole milliseconds, and a zero is left out: 999999 ns gives "up",
  // 1900000 ns gives "up:1". An error follows a slash, limited to 32 bytes, not characters. In the
  // last case bytes 31 and 32 form one character, so the entry ends with the first half of it.
  struct {
    std::chrono::nanoseconds dur;
    base::Error err;
    std::string want;
  } cases[] = {
      {999999ns, nullptr, "up"},
      {1000000ns, nullptr, "up:1"},
      {1900000ns, base::NewError(long_msg), "up:1/" + long_msg.substr(0, 32)},
      {400000ns, base::NewError("short"), "up/short"},
      {2500ms, base::NewError(utf8), "up:2500/" + utf8.substr(0, 32)},
  };
  auto xl = NewDummy();
  std::vector<std::string> want;
  for (auto& c : cases) {
    xl->Xprof2("up", c.dur, c.err);
    want.push_back(c.want);
  }
  EXPECT_EQ(xl->Xget(), want);
  // Tracked from a start 3 ms back, so that the entries carry their milliseconds however slowly
  // the test runs.
  base::Error failed = base::NewError("boom");
  const auto start = std::chrono::steady_clock::now() - 3ms;
  xl->Xtrack("tr", start, &failed);
  xl->Xtrack("ok", start, nullptr);
  // Returns -1 when the entry has no milliseconds part, which then fails the checks for at least
  // 3.
  auto millis = [](const std::string& entry, const std::string& name) -> int {
    if (!entry.starts_with(name + ":")) return -1;
    return std::atoi(entry.c_str() + name.size() + 1);
  };
  // Entries 0 to 4 come from the five cases above.
  const std::string tr = xl->Xget().at(5), ok = xl->Xget().at(6);
  EXPECT_GE(millis(tr, "tr"), 3) << tr;
  EXPECT_TRUE(tr.ends_with("/boom")) << tr;
  EXPECT_GE(millis(ok, "ok"), 3) << ok;
  EXPECT_EQ(ok.find('/'), std::string::npos) << ok;
}

TEST(Xlog, TraceHeaders) {
  auto xl = NewDummy();
  // A blank goes only between neighbours that are both not strings: 1 and 2 are separated, while
  // "a" and "b" join directly.
  xl->Xlog("a", 1, 2, "b");
  xl->Xlogf("{}-{}", "x", 7);
  xl->Xput({"p1", "p2"});
  EXPECT_EQ(xl->Xget(), (std::vector<std::string>{"a1 2b", "x-7", "p1", "p2"}));

  xl->Xtag("a", 2);
  EXPECT_EQ(*xl->Header().Values("X-Tag"), std::vector<std::string>{"a;2"});
  xl->Xtag("b");
  EXPECT_EQ(*xl->Header().Values("X-Tag"), std::vector<std::string>{"a;2;b"});
  // Xtag extends the existing value after a semicolon, whereas XputTag adds a value of its own.
  xl->XputTag({"c"});
  EXPECT_EQ(xl->XgetTag(), (std::vector<std::string>{"a;2;b", "c"}));

  xl->Xbill("k", 5);
  EXPECT_EQ(*xl->Header().Values("X-Bill"), std::vector<std::string>{"k:5"});
  xl->Xbill("n", "v");
  EXPECT_EQ(*xl->Header().Values("X-Bill"), std::vector<std::string>{"k:5;n:v"});
  // The largest 32-bit unsigned value would print as -1 if it passed through a signed int.
  xl->Xuid(4294967295u);
  EXPECT_EQ(xl->Header().Get("X-Uid"), "4294967295");
}

struct WithId {
  std::string ReqId() const { return "obj-id"; }
};
// NewWith takes what the object offers: with only ReqId it uses just the ID, while here it also
// adopts the header and the context.
struct WithIdHeaderCtx {
  std::string ReqId() const { return "full-id"; }
  HeaderPtr Header() const { return h; }
  base::Context Context() const { return ctx; }
  HeaderPtr h = std::make_shared<base::http::Header>();
  base::Context ctx;
};

TEST(Xlog, NewWith) {
  auto s = NewWith("abc");
  EXPECT_EQ(s->ReqId(), "abc");
  EXPECT_EQ(s->Header().size(), 1u);
  EXPECT_EQ(s->Header().Get("X-Reqid"), "abc");
  EXPECT_EQ(NewWith(std::string("def"))->ReqId(), "def");

  // A logger passed as a shared pointer, a reference or a raw pointer comes back as the same
  // object. No argument or a null pointer gives a new logger with a generated ID.
  EXPECT_EQ(NewWith(s), s);
  EXPECT_EQ(NewWith(*s), s);
  EXPECT_EQ(NewWith(s.get()), s);
  EXPECT_EQ(NewWith().get()->ReqId().size(), 16u);
  EXPECT_EQ(NewWith(LoggerPtr())->ReqId().size(), 16u);

  EXPECT_EQ(NewWith(WithId{})->ReqId(), "obj-id");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  WithIdHeaderCtx full;
  full.ctx = ctx;
  auto f = NewWith(full);
  EXPECT_EQ(f->ReqId(), "full-id");
  EXPECT_EQ(f->HeaderShared(), full.h);  // shared, not copied
  f->Xlog("entry");
  EXPECT_EQ(full.h->Get("X-Log"), "entry");
  cancel();
  EXPECT_TRUE(f->Context().Done());
  EXPECT_EQ(FromContext(NewContextFrom("zz"))->ReqId(), "zz");
}

TEST(Xlog, ContextPlumbing) {
  base::Context bg;
  EXPECT_EQ(FromContext(bg), nullptr);
  auto xl = FromContextSafe(bg);
  ASSERT_NE(xl, nullptr);
  // The logger made for an empty context is stored in its own context, so a second lookup finds it
  // instead of making another.
  EXPECT_EQ(FromContextSafe(xl->Context()), xl);

  // A context that holds another logger is taken as it is.
  auto other = NewWith("other");
  base::Context holding = NewContext(bg, other);
  EXPECT_EQ(FromContext(holding), other);
  xl->ChangeContext(holding);
  EXPECT_EQ(FromContextSafe(xl->Context()), other);
  // The new logger keeps the ID and the header, but its context leads to itself and not to the
  // logger it came from.
  auto w = xl->WithContext(bg);
  EXPECT_EQ(w->ReqId(), xl->ReqId());
  EXPECT_EQ(w->HeaderShared(), xl->HeaderShared());
  EXPECT_EQ(FromContext(w->Context()), w);

  // The address serves as the key, so the variable is static to keep it valid and unique.
  static const char key = 0;
  auto c = w->CtxWithValue(&key, std::make_shared<int>(42));
  EXPECT_EQ(*c.ValueAs<int>(&key), 42);
  // CtxWithValue returns the extended context and also installs it in the logger, which can still
  // be found through it.
  EXPECT_EQ(*w->Context().ValueAs<int>(&key), 42);
  EXPECT_EQ(FromContext(w->Context()), w);
}

TEST(Xlog, SpawnAndForceSpawnCtx) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto parent = NewDummyWithCtx(ctx);
  parent->Xlog("parent entry");
  bool saved = ForceSpawnCtx;
  for (bool force : {false, true}) {
    ForceSpawnCtx = force;
    auto child = parent->Spawn();
    EXPECT_EQ(child->ReqId(), parent->ReqId());
    // The child starts with the ID alone; the parent's entry stays in the parent's separate
    // header.
    EXPECT_EQ(child->Header().size(), 1u);
    EXPECT_NE(child->HeaderShared(), parent->HeaderShared());
    EXPECT_EQ(FromContext(child->Context()), child);
    EXPECT_EQ(child->Context().Value(&ctx) == nullptr, true);
    if (force) {
      // The context is cancelled only in the forced round, where the child must follow its
      // parent's context.
      cancel();
      EXPECT_TRUE(child->Context().Done());  // derived from the parent's
    } else {
      EXPECT_FALSE(child->Context().Done());
    }
  }
  ForceSpawnCtx = saved;
}

TEST(Xlog, ContextsDoNotKeepTheirLoggerAliveForever) {
  std::weak_ptr<Logger> weak;
  {
    auto xl = NewDummy();
    base::Context c = xl->Context();
    xl->CtxWithValue(&weak, std::make_shared<int>(1));
    weak = xl;
    // Drops the last direct pointer to the logger, leaving only the context c to keep it alive.
    xl.reset();
    EXPECT_FALSE(weak.expired());  // the context still holds it
    EXPECT_NE(FromContext(c), nullptr);
  }
  // Once c is gone too, nothing may remain. If the logger's own context held it strongly, the two
  // would keep each other alive.
  EXPECT_TRUE(weak.expired());
}

TEST(Xlog, LogLines) {
  Capture cap;
  // The newline in the ID must come out as the text \x0a, so that one message stays on one line.
  auto xl = NewWith("id\n[FAKE]");
  xl->Info("copied", 3, "files");
  // This must stay directly below the Info call, since the expected line number is counted back
  // from here.
  int line = __LINE__ - 1;
  EXPECT_TRUE(std::regex_search(cap.w.s, std::regex(R"(\[id\\x0a\[FAKE\]\]\[INFO\] \S*xlog_test\.cc:)" +
                                                   std::to_string(line) + R"(: copied 3 files\n$)")))
      << cap.w.s;
  cap.w.s.clear();
  xl->Debug("hidden");
  xl->Debugf("{}", "hidden");
  EXPECT_EQ(cap.w.s, "");
  xl->Print("a", 1, 2, "b");
  EXPECT_NE(cap.w.s.find("[INFO]"), std::string::npos);
  EXPECT_NE(cap.w.s.find(": a1 2b\n"), std::string::npos) << cap.w.s;
  cap.w.s.clear();
  xl->Warnf("{} left", 2);
  EXPECT_NE(cap.w.s.find("[WARN]"), std::string::npos);
  EXPECT_NE(cap.w.s.find(": 2 left\n"), std::string::npos);
  cap.w.s.clear();
  log::Std().SetOutputLevel(log::Lerror);
  xl->Warn("filtered");
  xl->Info();
  EXPECT_EQ(cap.w.s, "");
  // Panic writes its line even at the error level, and then throws.
  EXPECT_THROW(xl->Panic("bad", 1), log::PanicError);
  EXPECT_NE(cap.w.s.find("[PANIC]"), std::string::npos);
}

TEST(Xlog, StackDumps) {
  Capture cap;
  std::atomic<bool> stop{false};
  // Keeps a second thread alive during the dump, so that at least two stacks must appear.
  std::thread other([&] {
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  NewWith("st")->Stack("dump", 1);
  // The flag must be set before the join, or the thread would never finish.
  stop = true;
  other.join();
  const std::string& s = cap.w.s;
  EXPECT_NE(s.find("[st][ERROR]"), std::string::npos);
  EXPECT_NE(s.find(": dump1\nthread "), std::string::npos) << s;
  size_t threads = 0;
  // The search moves on one character past each match, so no header is counted twice.
  for (size_t p = s.find("\nthread "); p != std::string::npos; p = s.find("\nthread ", p + 1)) ++threads;
  EXPECT_GE(threads, 2u) << s;
#if !defined(__SANITIZE_THREAD__)  // the thread sanitizer holds signals back past the wait
  EXPECT_EQ(s.find("no answer"), std::string::npos) << s;
#endif
  // The argument limits the whole text in bytes, not each stack.
  EXPECT_LE(AllThreadStacks(100).size(), 100u);

  cap.w.s.clear();
  NewWith("st")->SingleStack("one");
  EXPECT_NE(cap.w.s.find(": one\nthread "), std::string::npos);
  // A blank line followed by a thread header would mean that a second stack was written.
  EXPECT_EQ(cap.w.s.find("\n\nthread "), std::string::npos);
}

}  // namespace
}  // namespace vamu::xlog
