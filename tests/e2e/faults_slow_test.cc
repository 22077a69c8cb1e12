// Whole imports while the peers misbehave: the stand-in answers listing, upload and download
// requests with 503, resets the connection, cuts reply bodies short or stalls them (for a while,
// or until the client gives up), and an HTTP source stops sending in the middle of an object.
// The job completes, every object is stored byte for byte, and every task is accounted for in
// the result files with the right code: a success line once for a task that got through, retried
// or not, and a failure line with its code for a task whose three attempts failed.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/http/test_server.h"
#include "e2e/import_job.h"

namespace vamu {
namespace {

using testing::ImportJob;
using std::chrono::seconds;

using Objects = std::vector<std::pair<std::string, std::string>>;

// The configuration of a mode-0 import of the stand-in's bucket "srcbucket" (prefix "src/")
// into "bucket" under prefix.
std::string SamePlatformConf(ImportJob& job, const std::string& prefix, size_t count) {
  return job.Conf(prefix, R"(, "src_objects_count": )" + std::to_string(count),
                  std::string(R"("src_type": "tovix", "src_bucket": "srcbucket", "src_prefix": "src/", "src_access_key": ")") +
                      ImportJob::kAccessKey + R"(", "src_secret_key": ")" + ImportJob::kSecretKey +
                      R"(", "tovix_uc_host": ")" + job.S().ports().uc + R"(", "tovix_rsf_host": ")" +
                      job.S().ports().rsf + "\"");
}

// Each object is in "bucket" under prefix with its bytes.
void ExpectStored(ImportJob& job, const Objects& objects, const std::string& prefix) {
  for (const auto& [key, data] : objects) {
    auto got = job.S().Object("bucket", prefix + key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(got->size(), data.size()) << key;
    EXPECT_TRUE(*got == data) << key;
  }
}

// The keys of the result lines of each status code, with how often each key appears.
std::map<int, std::map<std::string, int>> ResultKeys(const ImportJob& job) {
  std::map<int, std::map<std::string, int>> out;
  for (const auto& [code, lines] : job.ResultLines())
    for (const auto& line : lines) ++out[code][ImportJob::KeyOf(line)];
  return out;
}

// The stand-in's requests of a route, counted by path (the target without its query), and the
// fault each met.
struct Requests {
  std::map<std::string, int> byPath;
  std::multiset<std::string> faults;
};
Requests RequestsOf(ImportJob& job, const std::string& route) {
  Requests out;
  auto log = base::json::Parse(job.S().Log());
  if (log.err) {
    ADD_FAILURE() << base::ErrText(log.err);
    return out;
  }
  for (const auto& e : log.value.items) {
    const auto* r = e.Find("route");
    if (!r || r->s != route) continue;
    const auto* t = e.Find("target");
    if (t) ++out.byPath[t->s.substr(0, t->s.find('?'))];
    if (const auto* f = e.Find("fault")) out.faults.insert(f->s);
  }
  return out;
}

TEST(ImportFaultsTest, ServiceErrorsAndResetsOnListingAndUploadAreRetried) {
  const int kObjects = 40;
  Objects objects;
  for (int i = 0; i < kObjects; ++i) objects.emplace_back("src/o" + std::to_string(i), "bytes of " + std::to_string(i));
  ImportJob job;
  ASSERT_EQ(job.StartStandin(objects), nullptr);
  // Rules are taken in order; each spent one drops out, so faults and good replies interleave.
  // The upload faults are two rounds' worth for the worker's four executors: a task tried three
  // times meets at most two of them, however slowly the machine runs.
  ASSERT_TRUE(job.S().AddFault(R"([{"route":"list","count":2,"status":503},{"route":"list","count":1,"reset":true},
      {"listener":"up","count":4,"status":503},{"listener":"up","count":2,"reset":true},
      {"listener":"up","count":1,"status":503,"after":true},{"listener":"up","count":1,"reset":true,"after":true}])"));
  auto p = job.Run(SamePlatformConf(job, "f/", kObjects), "run.log");

  const std::map<std::string, int> successes = job.WaitForSuccesses(kObjects, *p, std::chrono::seconds(180));
  ASSERT_EQ(successes.size(), static_cast<size_t>(kObjects)) << p->Log();
  for (const auto& [key, data] : objects) EXPECT_EQ(job.S().Object("bucket", "f/" + key), data) << key;
  for (const auto& [key, n] : successes) EXPECT_EQ(n, 1) << key;
  // A try that failed on the way is retried, never written down as a final failure.
  for (const auto& [code, lines] : job.ResultLines()) EXPECT_EQ(code, 200) << lines.front();
  // The faults were met: the log of the stand-in shows each kind.
  const std::string log = job.S().Log();
  EXPECT_NE(log.find(R"("route":"list")"), std::string::npos);
  EXPECT_NE(log.find("reset"), std::string::npos) << log.substr(0, 2000);
  EXPECT_NE(log.find("503"), std::string::npos) << log.substr(0, 2000);
}

TEST(ImportFaultsTest, BoundedStallsOnListingUploadAndDownloadOnlySlowTheJob) {
  const int kObjects = 20;
  Objects objects;
  for (int i = 0; i < kObjects; ++i)
    objects.emplace_back("src/s" + std::to_string(i), std::string(2000 + i, static_cast<char>('a' + i)));
  ImportJob job;
  ASSERT_EQ(job.StartStandin(objects), nullptr);
  // Each kind of reply goes silent for 3 s, before its headers or inside its body. The first
  // listing reply is also a 503 (retried after 5 s), so the second one stalls in its body.
  ASSERT_TRUE(job.S().AddFault(R"([{"route":"list","status":503,"stall_ms":3000},
      {"route":"list","cut_body":20,"stall_ms":3000},
      {"route":"put","count":2,"stall_ms":3000},{"route":"put","count":2,"cut_body":5,"stall_ms":3000},
      {"route":"io","count":2,"stall_ms":3000},{"route":"io","count":2,"cut_body":100,"stall_ms":3000}])"));
  auto p = job.Run(SamePlatformConf(job, "s/", kObjects), "run.log");

  ASSERT_TRUE(job.WaitRecorded(kObjects, *p, "", seconds(240))) << p->Log();
  ExpectStored(job, objects, "s/");
  // Every task went through at its first attempt: one success line each, nothing else.
  const auto results = ResultKeys(job);
  ASSERT_EQ(results.size(), 1u) << p->Log();
  ASSERT_EQ(results.begin()->first, 200);
  EXPECT_EQ(results.begin()->second.size(), static_cast<size_t>(kObjects));
  for (const auto& [key, n] : results.begin()->second) EXPECT_EQ(n, 1) << key;
  for (const char* route : {"put", "io"}) {
    const Requests r = RequestsOf(job, route);
    EXPECT_EQ(r.faults.count("stall"), 2u) << route;
    EXPECT_EQ(r.faults.count("stall in body"), 2u) << route;
    for (const auto& [path, n] : r.byPath) EXPECT_EQ(n, 1) << route << " " << path << " was sent again";
  }
  const Requests list = RequestsOf(job, "list");
  EXPECT_EQ(list.faults.count("status, stall"), 1u);
  EXPECT_EQ(list.faults.count("stall in body"), 1u);
  EXPECT_TRUE(p->Running());
}

TEST(ImportFaultsTest, DownloadFaultsAreRetriedAndAThirdFailureIsWrittenDown) {
  // Objects of 64 KiB and more, so that a reply cut or stalled inside its body has sent bytes.
  const int kObjects = 12;
  Objects objects;
  for (int i = 0; i < kObjects; ++i)
    objects.emplace_back("src/d" + std::to_string(i), std::string(64 * 1024 + 37 * i, static_cast<char>('A' + i)));
  ImportJob job;
  ASSERT_EQ(job.StartStandin(objects), nullptr);
  // Faults of one object each (rules are kept to their download path):
  //   d1: 503 three times: the task fails for good with 701;
  //   d2: 503 twice: the third attempt succeeds;
  //   d3: a reset; d4: a body cut short; d5: a body stalled 3 s; d6: headers stalled 3 s;
  //   d7: a body that stops for good: the worker's stall guard ends it after 60 s;
  //   d8: headers that never come: the download's 50 s reply-header limit ends it.
  ASSERT_TRUE(job.S().AddFault(R"([{"route":"io","path":"/srcbucket/src/d1","count":3,"status":503},
      {"route":"io","path":"/srcbucket/src/d2","count":2,"status":503},
      {"route":"io","path":"/srcbucket/src/d3","reset":true},
      {"route":"io","path":"/srcbucket/src/d4","cut_body":1000},
      {"route":"io","path":"/srcbucket/src/d5","cut_body":1000,"stall_ms":3000},
      {"route":"io","path":"/srcbucket/src/d6","stall_ms":3000},
      {"route":"io","path":"/srcbucket/src/d7","cut_body":1000,"hang":true},
      {"route":"io","path":"/srcbucket/src/d8","hang":true}])"));
  auto p = job.Run(SamePlatformConf(job, "d/", kObjects), "run.log");

  ASSERT_TRUE(job.WaitRecorded(kObjects, *p, "", seconds(300))) << p->Log();
  Objects stored;
  for (const auto& o : objects)
    if (o.first != "src/d1") stored.push_back(o);
  ExpectStored(job, stored, "d/");
  EXPECT_FALSE(job.S().Object("bucket", "d/src/d1").has_value());

  const auto results = ResultKeys(job);
  std::set<int> codes;
  for (const auto& [code, keys] : results) codes.insert(code);
  EXPECT_EQ(codes, (std::set<int>{200, 701})) << p->Log();
  ASSERT_TRUE(results.count(200));
  const auto& ok = results.at(200);
  EXPECT_EQ(ok.size(), static_cast<size_t>(kObjects - 1));
  EXPECT_FALSE(ok.count("d/src/d1"));
  for (const auto& [key, n] : ok) EXPECT_EQ(n, 1) << key;
  ASSERT_TRUE(results.count(701));
  EXPECT_EQ(results.at(701), (std::map<std::string, int>{{"d/src/d1", 1}}));
  const auto lines = job.ResultLines();
  ASSERT_EQ(lines.at(701).size(), 1u);
  EXPECT_NE(lines.at(701)[0].find("unexpect code 503"), std::string::npos) << lines.at(701)[0];

  // Each faulty object was asked for as often as its faults make it; the others once.
  const Requests io = RequestsOf(job, "io");
  const std::map<std::string, int> want{{"d1", 3}, {"d2", 3}, {"d3", 2}, {"d4", 2}, {"d5", 1},
                                        {"d6", 1}, {"d7", 2}, {"d8", 2}};
  for (const auto& [key, data] : objects) {
    const std::string name = key.substr(4);
    const int n = want.count(name) ? want.at(name) : 1;
    EXPECT_EQ(io.byPath.count("/srcbucket/" + key) ? io.byPath.at("/srcbucket/" + key) : 0, n) << key;
  }
  // The worker's log names what ended the two silent downloads.
  EXPECT_NE(p->Log().find("download stalled"), std::string::npos);
  EXPECT_NE(p->Log().find("timeout awaiting response headers"), std::string::npos);
}

TEST(ImportFaultsTest, RandomFaultsOnListingUploadAndDownloadLeaveEveryTaskAccountedFor) {
  const int kObjects = 300;
  Objects objects;
  for (int i = 0; i < kObjects; ++i)
    objects.emplace_back("src/r" + std::to_string(i), std::string(2000 + i, static_cast<char>('a' + i % 26)));
  ImportJob job;
  ASSERT_EQ(job.StartStandin(objects), nullptr);
  // On the listing, download and upload routes: 5% of requests answered 503, 1% reset, 1% stalled
  // for 1.5 s (drawn per request).
  std::string rules;
  for (const std::string where : {R"("route":"list")", R"("route":"io")", R"("listener":"up")"})
    for (const std::string what : {R"("percent":5,"status":503)", R"("percent":1,"reset":true)",
                                   R"("percent":1,"stall_ms":1500)"})
      rules += (rules.empty() ? "[{" : ",{") + where + "," + what + R"(,"count":1000000})";
  ASSERT_TRUE(job.S().AddFault(rules + "]"));
  auto p = job.Run(SamePlatformConf(job, "r/", kObjects), "run.log");

  ASSERT_TRUE(job.WaitRecorded(kObjects, *p, "", seconds(300))) << p->Log();
  job.S().ClearFaults();
  // One result line per task; a success is stored byte for byte; a failure (three attempts that
  // all met a fault) carries the code and text of its last attempt.
  std::map<std::string, int> linesPerKey;
  for (const auto& [code, lines] : job.ResultLines()) {
    for (const auto& line : lines) {
      const std::string key = ImportJob::KeyOf(line);
      ++linesPerKey[key];
      if (code == 200) {
        EXPECT_EQ(job.S().Object("bucket", key), objects.at(std::stoul(key.substr(7))).second) << key;
        continue;
      }
      EXPECT_TRUE(code == 503 || code == 599 || code == 701) << line;
      EXPECT_NE(line.find(R"("error":")"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(linesPerKey.size(), static_cast<size_t>(kObjects));
  for (const auto& [key, n] : linesPerKey) EXPECT_EQ(n, 1) << key;
  const std::string log = job.S().Log();
  EXPECT_NE(log.find("reset"), std::string::npos);
  EXPECT_NE(log.find("stall"), std::string::npos);
}

// An HTTP file server in this process: GET /files/<key> answers the object; the first request
// for `stalled` gets half its bytes and then nothing until the client gives up.
class StallingFileServer {
 public:
  StallingFileServer(std::map<std::string, std::string> objects, std::string stalled)
      : objects_(std::move(objects)), stalled_(std::move(stalled)) {
    (void)server_.mux->HandleFunc("/files/", [this](base::http::ResponseWriter& w, base::http::Request& r) {
      const std::string key = r.url.path.substr(7);
      auto it = objects_.find(key);
      if (it == objects_.end()) {
        w.WriteHeader(404);
        return;
      }
      w.header().Set("Content-Length", std::to_string(it->second.size()));
      if (key == stalled_ && !stallDone_.exchange(true)) {
        w.WriteString(std::string_view(it->second).substr(0, it->second.size() / 2));
        w.Flush();
        const auto t0 = std::chrono::steady_clock::now();
        r.context().SleepFor(std::chrono::seconds(600));
        stallSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return;
      }
      ++wholeReplies_;
      w.WriteString(it->second);
    });
  }
  std::string url(const std::string& key) const { return server_.base + "/files/" + key; }
  // How long the stalled reply waited for the client to give up (0 until it did).
  double stallSeconds() const { return stallSeconds_.load(); }
  int wholeReplies() const { return wholeReplies_.load(); }

 private:
  std::map<std::string, std::string> objects_;
  std::string stalled_;
  std::atomic<bool> stallDone_{false};
  std::atomic<double> stallSeconds_{0};
  std::atomic<int> wholeReplies_{0};
  base::http::testing::TestServer server_;
};

TEST(ImportFaultsTest, HttpSourceThatStallsMidBodyIsEndedByTheGuardAndRetried) {
  std::map<std::string, std::string> objects;
  for (int i = 0; i < 6; ++i) objects["h" + std::to_string(i)] = std::string(200 * 1024 + i, static_cast<char>('k' + i));
  StallingFileServer files(objects, "h3");
  ImportJob job;
  ASSERT_EQ(job.StartStandin(), nullptr);
  std::string keys;
  for (const auto& [key, data] : objects)
    keys += R"({"key":")" + key + R"(","size":)" + std::to_string(data.size()) + R"(,"download_url":")" +
            files.url(key) + "\"}\n";
  const std::string keyFile = job.dir.Write("keys.jsonl", keys);
  auto p = job.Run(job.Conf("h/", "",
                            R"("src_type": "http", "key_file": ")" + keyFile + R"(", "key_file_size": )" +
                                std::to_string(keys.size())),
                   "run.log");

  ASSERT_TRUE(job.WaitRecorded(static_cast<int64_t>(objects.size()), *p, "", seconds(300))) << p->Log();
  for (const auto& [key, data] : objects) EXPECT_EQ(job.S().Object("bucket", "h/" + key), data) << key;
  const auto results = ResultKeys(job);
  ASSERT_EQ(results.size(), 1u) << p->Log();
  ASSERT_EQ(results.begin()->first, 200);
  EXPECT_EQ(results.begin()->second.size(), objects.size());
  for (const auto& [key, n] : results.begin()->second) EXPECT_EQ(n, 1) << key;
  // The stall lasted until the worker's 60 s guard ended it; the retry fetched the object whole.
  EXPECT_GE(files.stallSeconds(), 55.0);
  EXPECT_LT(files.stallSeconds(), 200.0);
  EXPECT_EQ(files.wholeReplies(), static_cast<int>(objects.size()));
  EXPECT_NE(p->Log().find("download stalled"), std::string::npos) << p->Log();
}

}  // namespace
}  // namespace vamu
