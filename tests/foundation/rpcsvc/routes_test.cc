// Routes from operation names and the checks registration makes on each operation's shape.
#include <gtest/gtest.h>

#include <map>

#include "foundation/log/log.h"
#include "foundation/log_capture.h"
#include "foundation/recorder.h"
#include "foundation/rpcsvc/jsonrpc/jsonrpc.h"
#include "foundation/rpcsvc/webroute/webroute.h"
#include "foundation/rpcsvc/wsrpc/wsrpc.h"

namespace vamu {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using rpcsvc::Op;

TEST(Webroute, PrefixAndPattern) {
  struct Case {
    std::string_view name;
    std::string_view prefix;  // empty: none
    char sep;
    std::string_view pattern;
  };
  // The prefix is a capital and its lower-case letters, and it counts only if a further capital or
  // an underscore follows, so Run and Do have none. By default each capital in the rest opens a
  // new segment in lower case, and an underscore becomes "-" or, at the end, "/". With "/" as
  // separator capitals are kept and open no segment, so Foo_bar gives Foo/bar.
  for (const auto& c : std::vector<Case>{
           {"RpcReport", "Rpc", 0, "/report"},
           {"WsAcquire", "Ws", 0, "/acquire"},
           {"WsProgress", "Ws", 0, "/progress"},
           {"DoFooBar", "Do", 0, "/foo/bar"},
           {"DoFoo_bar", "Do", 0, "/foo-bar"},
           {"DoFoo_", "Do", 0, "/foo/"},
           {"CmdGetV2", "Cmd", 0, "/get/v2"},
           {"Do_x", "Do", 0, "-x"},
           {"DoFoo_bar", "Do", '/', "Foo/bar"},
           {"Run", "", 0, ""},
           {"Do", "", 0, ""},
           {"do", "", 0, ""},
           {"\xc3\x89tat", "", 0, ""},
       }) {
    auto [prefix, ok] = webroute::prefixOf(c.name);
    EXPECT_EQ(ok, !c.prefix.empty()) << c.name;
    EXPECT_EQ(prefix, c.prefix) << c.name;
    if (ok) {
      // A sep of 0 in the table stands for the default "-". Only the name after its prefix is
      // passed on.
      EXPECT_EQ(webroute::patternOf(c.name.substr(prefix.size()), c.sep ? c.sep : '-'), c.pattern) << c.name;
    }
  }
}

TEST(Webroute, TrimVersionPrefix) {
  struct Case {
    std::string_view in, out;
  };
  // The first segment is dropped only if a whole number follows the "v", and a negative one counts
  // too. A path that is nothing but the version becomes "/", while /v and /vx do not qualify and
  // stay as they are.
  for (const auto& c : std::vector<Case>{
           {"/v3/a/b", "/a/b"}, {"/v3", "/"}, {"/v-1/x", "/x"}, {"/v/x", "/v/x"}, {"/vx/y", "/vx/y"}, {"/foo", "/foo"}}) {
    std::string seen;
    webroute::trimVersionPrefixHandler h(
        base::http::MakeHandler([&](ResponseWriter&, Request& r) { seen = r.url.path; }));
    Request req;
    req.url.path = std::string(c.in);
    testing::Recorder w;
    h.ServeHTTP(w, req);
    EXPECT_EQ(seen, c.out) << c.in;
  }
}

struct TaskInfo {
  int64_t index = 0;
  std::string key;
};
inline auto JsonFields(const TaskInfo*) {
  using namespace base::json;
  return std::make_tuple(F("index", &TaskInfo::index), F("key", &TaskInfo::key));
}

// The shape of the scheduler: a JSON report, two form routes and a Run that is no route.
struct Sched {
  base::Error RpcReport(const std::map<std::string, TaskInfo>&, rpcutil::Env*) { return nullptr; }
  // Its name has no prefix, so registration passes over it without an error and without a log
  // line.
  void Run() {}
  base::Result<std::optional<TaskInfo>> WsAcquire(rpcutil::Env*) { return {}; }
  base::Result<std::vector<TaskInfo>> WsProgress(rpcutil::Env*) { return {}; }
};

TEST(Webroute, SchedulerShapeGivesThreeRoutes) {
  testing::LogCapture cap;
  // Set before Register so that lines written at debug level reach the capture.
  log::SetOutputLevel(log::Ldebug);
  Sched s;
  webroute::Router router;
  router.Factory = jsonrpc::Factory().Union(wsrpc::Factory());
  router.Mux = std::make_shared<base::http::ServeMux>();
  // The operations are handed over out of name order, so the order seen in the log must come from
  // registration itself.
  auto [mux, err] = router.Register(rpcsvc::MakeService(s, Op("WsProgress", &Sched::WsProgress), Op("Run", &Sched::Run),
                                                        Op("RpcReport", &Sched::RpcReport),
                                                        Op("WsAcquire", &Sched::WsAcquire)));
  ASSERT_EQ(err, nullptr);
  for (const char* p : {"/report", "/acquire", "/progress"}) EXPECT_EQ(mux->Match(p).second, p);
  EXPECT_EQ(mux->Match("/run").first, nullptr);
  std::string log = cap.w.s;
  // One line per route, in name order.
  size_t a = log.find("Install /acquire => WsAcquire\n");
  size_t p = log.find("Install /progress => WsProgress\n");
  size_t r = log.find("Install /report => RpcReport\n");
  ASSERT_NE(a, std::string::npos) << log;
  ASSERT_NE(p, std::string::npos) << log;
  ASSERT_NE(r, std::string::npos) << log;
  // The order follows the operation names, not the paths: RpcReport precedes WsAcquire, although
  // /acquire would sort before /report.
  EXPECT_TRUE(r < a && a < p) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;

  // The union's prefixes, in order.
  std::vector<std::string> prefixes;
  for (const auto& c : router.Factory) prefixes.push_back(c.Prefix);
  // The longer prefixes stand before the shorter ones that they begin with, Wsp before Ws and Cmdp
  // before Cmd.
  EXPECT_EQ(prefixes, (std::vector<std::string>{"Rpc", "Wsp", "Cmdp", "Ws", "Cmd", "Do"}));
}

struct Rec {
  int a = 0;
};
inline auto JsonFields(const Rec*) { return std::make_tuple(base::json::F("a", &Rec::a)); }

// Operations that registration must refuse, each with the debug line that says why.
struct Odd {
  // The argument counts in the log include the service object, so the two arguments of RpcTwo are
  // logged as 3. A tuple counts one result for each element, which gives 4 for RpcFour, and void
  // counts as 0.
  base::Error WsPlain(Rec) { return nullptr; }
  std::tuple<int, int, int, base::Error> RpcFour(Rec*) { return {}; }
  base::Error RpcTwo(Rec*, Rec*) { return nullptr; }
  int RpcNoErr(Rec*) { return 0; }
  void DoWrong(ResponseWriter&) {}
  void DoSwapped(Request*, ResponseWriter&) {}
  // Get has the form of a prefix, but no entry in the combined factory has it, so no route
  // results.
  base::Error GetX() { return nullptr; }
  void DoFine(ResponseWriter&, Request*) {}
};

TEST(Webroute, RefusedShapesAreSkippedAndLogged) {
  testing::LogCapture cap;
  log::SetOutputLevel(log::Ldebug);
  Odd o;
  webroute::Router router;
  router.Factory = jsonrpc::Factory().Union(wsrpc::Factory());
  router.Mux = std::make_shared<base::http::ServeMux>();
  auto [mux, err] = router.Register(rpcsvc::MakeService(
      o, Op("WsPlain", &Odd::WsPlain), Op("RpcFour", &Odd::RpcFour), Op("RpcTwo", &Odd::RpcTwo),
      Op("RpcNoErr", &Odd::RpcNoErr), Op("DoWrong", &Odd::DoWrong), Op("DoSwapped", &Odd::DoSwapped),
      Op("GetX", &Odd::GetX), Op("DoFine", &Odd::DoFine)));
  // Refused operations are not an error for Register: it logs them, goes on and installs the one
  // that fits.
  ASSERT_EQ(err, nullptr);
  std::string log = cap.w.s;
  // The type name in the first text follows GCC's way of writing an unnamed namespace, so it
  // depends on the compiler.
  for (const char* want : {"method WsPlain arg type not a pointer: vamu::{anonymous}::Rec\n",
                           "method RpcFour has wrong number arguments or return values: 2 4\n",
                           "method RpcTwo has wrong number arguments or return values: 3 1\n",
                           "method RpcNoErr returns int not error\n",
                           "method DoWrong has wrong number arguments or return values: 2 0\n",
                           "method DoSwapped first argument is not base::http::ResponseWriter&:",
                           "Install /fine => DoFine\n"}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
  // Searches again just past the first match, so finding nothing means that only one route was
  // installed.
  EXPECT_EQ(log.find("Install", log.find("Install") + 1), std::string::npos) << log;
  EXPECT_NE(mux->Match("/fine").first, nullptr);

  // The same rest of name under two prefixes: the router refuses the second pattern.
  webroute::Router dup;
  dup.Factory = jsonrpc::Factory().Union(wsrpc::Factory());
  dup.Mux = std::make_shared<base::http::ServeMux>();
  // DoFine and WsFine both lead to /fine once the prefix is taken off, which is the clash wanted
  // here.
  struct Two {
    void DoFine(ResponseWriter&, Request*) {}
    base::Error WsFine(rpcutil::Env*) { return nullptr; }
  } two;
  auto again = dup.Register(rpcsvc::MakeService(two, Op("WsFine", &Two::WsFine), Op("DoFine", &Two::DoFine)));
  EXPECT_EQ(base::ErrText(again.err), "http: multiple registrations for /fine");
  EXPECT_NE(dup.Mux->Match("/fine").first, nullptr);  // the first in name order, DoFine

  // Style '/' keeps capitals and a prefix holds the version segment.
  webroute::Router styled;
  // The prefix has to end in a slash, because in this style the pattern has none at its start:
  // "/v1/" and "Get/Obj" make /v1/Get/Obj.
  styled.PatternPrefix = "/v1/";
  styled.Mux = std::make_shared<base::http::ServeMux>();
  styled.Style = '/';
  struct Cmdish {
    void DoGet_Obj(ResponseWriter&, Request*) {}
  } c;
  ASSERT_EQ(styled.Register(rpcsvc::MakeService(c, Op("DoGet_Obj", &Cmdish::DoGet_Obj))).err, nullptr);
  EXPECT_EQ(styled.Mux->Match("/v1/Get/Obj").second, "/v1/Get/Obj");

  // No router given: the process-wide one, stored in the field.
  webroute::Router def;
  // The route stays on the process-wide router after this test. Another test in the same program
  // must not register /lone/route there, since a second registration of a pattern is refused.
  struct Lone {
    void DoLoneRoute(ResponseWriter&, Request*) {}
  } lone;
  ASSERT_EQ(def.Register(rpcsvc::MakeService(lone, Op("DoLoneRoute", &Lone::DoLoneRoute))).err, nullptr);
  EXPECT_EQ(def.Mux, base::http::DefaultServeMux());
  EXPECT_NE(base::http::DefaultServeMux()->Match("/lone/route").first, nullptr);
}

}  // namespace
}  // namespace vamu
