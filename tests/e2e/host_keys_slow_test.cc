// A host that no call can reach in the form in which its key is used (not a URL, or a scheme in
// capitals that gets a second one in front), in a key whose hosts a client takes, ends the start
// with a fatal line that names the key and the host (status 1), before the scheduler listens: in
// mode 0 too, where the scheduler's set-up would otherwise have run and listened first. The same
// host in lower case runs the job.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "e2e/e2e_fixture.h"

namespace vamu::e2e {
namespace {

// The members of a local job of one file, "a", over those given.
Members OneFileJob(Job& job, const Members& members) {
  Members m = members;
  m["src_type"] = Q("local");
  m["src_prefix"] = Q(job.dir().path("src/"));
  m["key_file"] = Q(job.dir().Write("keys.jsonl", R"({"key":"a","local_path":)" +
                                                      Q(job.dir().Write("src/a", "a bytes")) + R"(,"size":7})" + "\n"));
  return m;
}

TEST(HostKeys, AHostThatNoCallCanReachEndsTheStartNamingItsKey) {
  struct Case {
    std::string name;
    std::function<Members(Job&)> members;
    std::function<std::string(Job&)> want;
  } cases[] = {
      {"no scheme", [](Job&) { return Members{{"scheduler_addr", Q("127.0.0.1:19401")}}; },
       [](Job&) {
         return std::string(
             R"(invalid conf, scheduler_addr: invalid host "127.0.0.1:19401": first path segment in URL cannot contain colon)");
       }},
      {"blank", [](Job&) { return Members{{"region_up_host_map", R"({"z0": "up0, up 1"})"}}; },
       [](Job&) {
         return std::string(
             R"(invalid conf, region_up_host_map/z0: invalid host "http://up 1": invalid character " " in host name)");
       }},
      // The bucket record takes uc_host as it stands, the bucket's regions after CreateEndPoint.
      {"scheme in capitals",
       [](Job& job) { return Members{{"uc_host", Q("HTTP://" + job.standin().ports().uc.substr(7))}}; },
       [](Job& job) {
         return R"(invalid conf, uc_host: invalid host "http://HTTP://)" + job.standin().ports().uc.substr(7) +
                R"(": a second scheme after the first)";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    BackgroundProcess& both = job.StartBoth(OneFileJob(job, c.members(job)));
    EXPECT_EQ(both.Wait(), 1) << job.Logs();
    EXPECT_NE(both.Log().find("[FATAL]"), std::string::npos) << both.Log();
    EXPECT_NE(both.Log().find(c.want(job)), std::string::npos) << both.Log();
    EXPECT_EQ(both.Log().find("[PANIC]"), std::string::npos) << both.Log();
    EXPECT_EQ(both.Log().find("scheduler is running"), std::string::npos) << both.Log();
  }
}

TEST(HostKeys, AHostInLowerCaseRunsTheJob) {
  Job job;
  const std::string uc = job.standin().ports().uc;
  ASSERT_EQ(uc.rfind("http://", 0), 0u) << uc;
  // rs_host bare: it gets "http://" in front.
  job.StartBothListening(OneFileJob(job, {{"uc_host", Q(uc)}, {"rs_host", Q(job.standin().ports().rs.substr(7))}}));
  ASSERT_TRUE(job.WaitFinished(1)) << job.Logs();
  EXPECT_EQ(job.standin().Object("bucket", "a"), "a bytes") << job.Logs();
}

}  // namespace
}  // namespace vamu::e2e
