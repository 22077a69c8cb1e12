// A host that is not a URL, in a key whose hosts a client parses, ends the start with a fatal
// line that names the key and the host (status 1), before the scheduler listens: in mode 0 too,
// where the scheduler's set-up would otherwise have run and listened first.
#include <gtest/gtest.h>

#include <string>

#include "e2e/e2e_fixture.h"

namespace vamu::e2e {
namespace {

TEST(HostKeys, AHostWithoutASchemeEndsTheStartNamingItsKey) {
  struct Case {
    Members members;
    std::string want;
  } cases[] = {
      {{{"scheduler_addr", Q("127.0.0.1:19401")}},
       R"(invalid conf, scheduler_addr: parse "127.0.0.1:19401": first path segment in URL cannot contain colon)"},
      {{{"region_up_host_map", R"({"z0": "up0, up 1"})"}},
       R"(invalid conf, region_up_host_map/z0: parse "http://up 1": invalid character " " in host name)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Job job;
    Members m = c.members;
    m["src_type"] = Q("local");
    m["src_prefix"] = Q(job.dir().path("src/"));
    m["key_file"] = Q(job.dir().Write("keys.jsonl", R"({"key":"a","local_path":)" +
                                                        Q(job.dir().Write("src/a", "a")) + "}\n"));
    BackgroundProcess& both = job.StartBoth(m);
    EXPECT_EQ(both.Wait(), 1) << job.Logs();
    EXPECT_NE(both.Log().find("[FATAL]"), std::string::npos) << both.Log();
    EXPECT_NE(both.Log().find(c.want), std::string::npos) << both.Log();
    EXPECT_EQ(both.Log().find("[PANIC]"), std::string::npos) << both.Log();
    EXPECT_EQ(both.Log().find("scheduler is running"), std::string::npos) << both.Log();
  }
}

}  // namespace
}  // namespace vamu::e2e
