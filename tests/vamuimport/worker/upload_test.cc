// The transfer of one task against the stand-in platform and a loopback source server: every
// outcome of a table of cases (status, status code, error text), the stored bytes, the headers
// the source sees, the local-file rules, the stall guard and the multipart path.

#include "storage/up/test_bytes.h"
#include "vamuimport/worker/upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "base/base64.h"
#include "base/http/test_server.h"
#include "storage/crypto/md5.h"
#include "storage/etag/tetag.h"
#include "standin_fixture.h"
#include "vamuimport/metrics/metrics.h"
#include "vamuimport/source/source_test_util.h"
#include "vamuimport/worker/worker.h"

namespace vamu::worker {
namespace {

namespace http = base::http;
using model::TaskInfo;

std::string Bytes(size_t n, uint32_t seed = 11) { return testing::Bytes(n, seed); }
using testing::Etag;

std::string Md5Raw(std::string_view data) {
  crypto::Md5 m;
  m.Write(std::span<const char>(data.data(), data.size()));
  return m.Sum();
}
std::string Md5Hex(std::string_view data) { return base::Hex(Md5Raw(data)); }

// What the source server saw of the last request to a path.
struct Seen {
  int count = 0;
  std::string host, nocache;
};

class UploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/upload-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ASSERT_FALSE(dir_.empty());
    auto sp = testing::StandinProcess::Start(testing::StandinConfig(dir_));
    ASSERT_EQ(sp.err, nullptr) << base::ErrText(sp.err);
    standin_ = sp.value.release();
  }
  static void TearDownTestSuite() {
    delete standin_;
    std::filesystem::remove_all(dir_);
  }

  void SetUp() override {
    ASSERT_NE(standin_, nullptr);
    standin_->ClearFaults();
    root_ = dir_ + "/src-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(root_);
    src_ = std::make_unique<http::testing::TestServer>();
    src_->mux->HandleFunc("/", [this](http::ResponseWriter& w, http::Request& req) { Serve(w, req); });
  }
  void TearDown() override {
    {
      std::lock_guard g(mu_);
      release_ = true;
    }
    src_.reset();
  }

  // The source: each path answers with its handler (default: 404).
  void Route(const std::string& path, std::function<void(http::ResponseWriter&, http::Request&)> fn) {
    std::lock_guard g(mu_);
    routes_[path] = std::move(fn);
  }
  void Object(const std::string& path, const std::string& data, std::string contentMd5 = "") {
    Route(path, [data, contentMd5](http::ResponseWriter& w, http::Request&) {
      w.header().Set("Content-Length", std::to_string(data.size()));
      if (!contentMd5.empty()) w.header().Set("Content-MD5", contentMd5);
      w.WriteString(data);
    });
  }
  void Serve(http::ResponseWriter& w, http::Request& req) {
    std::function<void(http::ResponseWriter&, http::Request&)> fn;
    {
      std::lock_guard g(mu_);
      Seen& s = seen_[req.url.path];
      ++s.count;
      s.host = req.host;
      s.nocache = req.header.Get("X-ZR-NOCACHE");
      auto it = routes_.find(req.url.path);
      if (it != routes_.end()) fn = it->second;
    }
    if (!fn) {
      w.WriteHeader(404);
      return;
    }
    fn(w, req);
  }
  Seen SeenOf(const std::string& path) {
    std::lock_guard g(mu_);
    return seen_[path];
  }

  model::Config Conf() {
    model::Config c;
    c.scheduler_addr = "http://127.0.0.1:1";
    c.del_query_hosts = {standin_->ports().query};
    c.local_file_dir = dir_ + "/cache";
    c.src.src_type = "local";
    c.src.src_prefix = root_ + "/";
    return c;
  }
  // The transfer of a worker built from c.
  TaskInfo Run(const TaskInfo& t, model::Config c, TransferOptions o = {}) {
    Options opts;
    opts.transfer = NewUploadTransfer(o);
    opts.metrics = metrics::NewMetricsWithIPs({});
    auto w = NewWorker(std::move(c), std::move(opts));
    UploadTransfer tr(w->resources(), o);
    auto tm = metrics::NewTaskMetrics(t.result.key, "", t.result.size);
    tm->Start();
    return tr.Upload(xlog::NewDummy(), *tm, t);
  }
  TaskInfo Task(const std::string& key, int64_t size) {
    TaskInfo t;
    t.result.key = key;
    t.result.size = size;
    t.result.index = 7;
    t.dst_bucket = "bucket";
    t.dst_bucket_region = "z0";
    t.dst_bucket_itbl = "ya";  // 1234 in base 36
    t.dst_up_hosts = standin_->ports().up[0];
    t.dst_access_key = "ak";
    t.dst_secret_key = "sk";
    return t;
  }
  TaskInfo Download(const std::string& key, const std::string& path, int64_t size) {
    TaskInfo t = Task(key, size);
    t.result.download_url = src_->base + path;
    return t;
  }
  std::string WriteFile(const std::string& name, const std::string& data) {
    std::string p = root_ + "/" + name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }

  static inline std::string dir_;
  static inline testing::StandinProcess* standin_ = nullptr;
  std::string root_;
  std::unique_ptr<http::testing::TestServer> src_;
  std::mutex mu_;
  std::map<std::string, std::function<void(http::ResponseWriter&, http::Request&)>> routes_;
  std::map<std::string, Seen> seen_;
  bool release_ = false;
};

struct Outcome {
  int status, code;
  std::string text;     // the error text, or its start when prefix is set
  bool prefix = false;
};

void Expect(const TaskInfo& got, const Outcome& want, const std::string& name) {
  EXPECT_EQ(got.status, want.status) << name << ": " << got.result.error;
  EXPECT_EQ(got.status_code, want.code) << name << ": " << got.result.error;
  if (want.prefix) {
    EXPECT_EQ(got.result.error.substr(0, want.text.size()), want.text) << name;
  } else {
    EXPECT_EQ(got.result.error, want.text) << name;
  }
}

// Downloads: every outcome of the source side, and a success per path through the reader chain.
TEST_F(UploadTest, DownloadOutcomes) {
  const std::string ten = Bytes(10), other = Bytes(10, 99);
  Object("/ten", ten);
  Object("/md5hdr", ten, base::StdBase64(Md5Raw(ten)));
  Object("/md5long", ten, std::string(1400, 'A'));  // Base64 of 1050 bytes: no MD5
  Route("/503", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(503); });
  Route("/chunked", [&](http::ResponseWriter& w, http::Request&) {
    w.WriteString("abc");
    w.Flush();
    w.WriteString("defghij");
  });

  struct Case {
    std::string name;
    std::function<void(TaskInfo&)> edit;
    Outcome want;
    std::string stored;  // expected object when the upload succeeds
  };
  std::vector<Case> cases = {
      {"ok", [](TaskInfo&) {}, {2, 200, ""}, ten},
      {"size taken from the reply", [](TaskInfo& t) { t.result.size = -1; }, {2, 200, ""}, ten},
      {"404 not retried", [&](TaskInfo& t) { t.result.download_url = src_->base + "/none"; }, {1, 700, "unexpect code 404"}, ""},
      {"503 retried", [&](TaskInfo& t) { t.result.download_url = src_->base + "/503"; }, {1, 701, "unexpect code 503"}, ""},
      {"request fails", [](TaskInfo& t) { t.result.download_url = "http://127.0.0.1:1/x"; }, {1, 701, "", true}, ""},
      {"no length", [&](TaskInfo& t) { t.result.download_url = src_->base + "/chunked"; },
       {1, 700, "task response content-length is -1, task url:" + src_->base + "/chunked, response header:map[", true}, ""},
      {"length differs", [](TaskInfo& t) { t.result.size = 5; },
       {1, 700, "task file size not match, task url:" + src_->base + "/ten except:5, resp:10"}, ""},
      {"hash matches", [&](TaskInfo& t) { t.result.hash = Etag(ten); }, {2, 200, ""}, ten},
      {"hash differs", [&](TaskInfo& t) { t.result.hash = Etag(other); },
       {1, 400, "hash not match expect: " + Etag(other) + " real: " + Etag(ten)}, ""},
      {"hash does not parse", [](TaskInfo& t) { t.result.hash = "not-a-hash"; }, {1, 400, "", true}, ""},
      {"part-form hash over parts", [&](TaskInfo& t) {
         // The part form of two parts of 4 and 6 bytes.
         tetag::Digest d = tetag::NewWith(std::vector<int64_t>{4, 6}).value;
         d.Write(std::span<const char>(ten.data(), ten.size()));
         t.result.hash = base::UrlsafeBase64(d.Sum());
         t.result.parts = {4, 6};
       }, {2, 200, ""}, ten},
      {"Content-MD5 adopted, hash then unchecked", [&](TaskInfo& t) {
         t.result.download_url = src_->base + "/md5hdr";
         t.result.hash = Etag(other);
       }, {2, 200, ""}, ten},
      {"Content-MD5 not of an MD5 ignored", [&](TaskInfo& t) { t.result.download_url = src_->base + "/md5long"; },
       {2, 200, ""}, ten},
      {"md5 differs", [&](TaskInfo& t) { t.result.md5 = Md5Hex(other); }, {1, 400, "md5 check failed", true}, ""},
      {"md5 does not parse", [](TaskInfo& t) { t.result.md5 = "zz"; }, {1, 406, "invalid md5"}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string key = "dl/" + std::to_string(n++);
    TaskInfo t = Download(key, "/ten", 10);
    c.edit(t);
    TaskInfo got = Run(t, Conf());
    Expect(got, c.want, c.name);
    if (!c.stored.empty()) {
      EXPECT_EQ(standin_->Object("bucket", key), c.stored) << c.name;
      EXPECT_EQ(got.result.size, 10) << c.name;
      EXPECT_EQ(got.result.server_md5, Md5Hex(c.stored)) << c.name;
      EXPECT_EQ(got.result.server_hash, Etag(c.stored)) << c.name;
    } else {
      EXPECT_EQ(standin_->Object("bucket", key), std::nullopt) << c.name;
    }
  }
  // The reply's MD5 became the task's; a Content-MD5 that is no MD5 did not, and the outcome
  // is one a report may carry.
  TaskInfo t = Download("dl/md5", "/md5hdr", 10);
  EXPECT_EQ(Run(t, Conf()).result.md5, Md5Hex(ten));
  TaskInfo got = Run(Download("dl/md5long", "/md5long", 10), Conf());
  EXPECT_EQ(got.result.md5, "");
  EXPECT_EQ(model::CheckReportable(got), nullptr);
}

// Log lines of a transfer show a huge key or URL cut.
TEST_F(UploadTest, LogLinesCutHugeKeysAndUrls) {
  const std::string huge(1 << 20, 'k');
  source::testing::LogCapture cap;
  Expect(Run(Download(huge, "/none", 10), Conf()), {1, 700, "unexpect code 404"}, "404");
  TaskInfo t = Task("k", 10);
  t.result.download_url = "http://127.0.0.1:1/" + huge;
  Expect(Run(t, Conf()), {1, 701, "", true}, "refused");
  const std::string log = cap.text();
  EXPECT_NE(log.find("failed to download index: 7, key: kkk"), std::string::npos) << log.substr(0, 300);
  EXPECT_NE(log.find("url: http://127.0.0.1:1/kkk"), std::string::npos) << log.substr(0, 300);
  EXPECT_LT(log.size(), size_t{16} << 10);
}

// Skips and upload hosts: no download happens for a skipped task.
TEST_F(UploadTest, SkipsAndHosts) {
  Object("/obj", "hello");
  standin_->SetDeleted("bucket", "gone", true);

  TaskInfo exists = Download("exists", "/obj", 5);
  exists.file_exists = exists.insert_only = true;
  Expect(Run(exists, Conf()), {1, 614, "file exists"}, "insert-only present");

  Expect(Run(Download("gone", "/obj", 5), Conf()), {2, 201, "task key has been deleted"}, "deleted");
  model::Config noQuery = Conf();
  noQuery.del_query_hosts.clear();
  Expect(Run(Download("gone", "/obj", 5), noQuery), {2, 200, ""}, "no deleted-key service");

  TaskInfo noHost = Download("nohost", "/obj", 5);
  noHost.dst_up_hosts = "";
  noHost.dst_bucket_region = "zz";
  Expect(Run(noHost, Conf()), {1, 400, "no up host for region : zz"}, "no host");
  EXPECT_EQ(SeenOf("/obj").count, 1);  // only the run without the deleted-key service

  // The worker's own hosts for the region win over the task's.
  model::Config own = Conf();
  own.region_up_host_map = {{"zz", standin_->ports().up[0]}};
  TaskInfo byRegion = Download("byregion", "/obj", 5);
  byRegion.dst_up_hosts = "http://127.0.0.1:1";
  byRegion.dst_bucket_region = "zz";
  Expect(Run(byRegion, own), {2, 200, ""}, "region hosts");
  EXPECT_EQ(standin_->Object("bucket", "byregion"), "hello");

  // An upload refused by the platform: its status and text.
  standin_->PutObject("bucket", "present", "x");
  TaskInfo insertOnly = Download("present", "/obj", 5);
  insertOnly.insert_only = true;
  TaskInfo got = Run(insertOnly, Conf());
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.status_code, 614) << got.result.error;
  ASSERT_TRUE(standin_->AddFault(R"({"route":"put","count":1,"status":503})"));
  got = Run(Download("fault", "/obj", 5), Conf());
  EXPECT_EQ(got.status_code, 503) << got.result.error;
}

// Host and cache headers, plain and through the load-balanced download client.
TEST_F(UploadTest, DownloadHeaders) {
  Object("/h", "abc");
  TaskInfo t = Download("h1", "/h", 3);
  t.result.host = "origin.example";
  t.result.hash = Etag("abc");
  Expect(Run(t, Conf()), {2, 200, ""}, "plain");
  EXPECT_EQ(SeenOf("/h").host, "origin.example");
  EXPECT_EQ(SeenOf("/h").nocache, "1");

  model::Config lb = Conf();
  lb.io_host = src_->base;
  TaskInfo viaLb = Task("h2", 3);
  viaLb.result.download_url = "http://named.example/h";
  Expect(Run(viaLb, lb), {2, 200, ""}, "load-balanced");
  EXPECT_EQ(SeenOf("/h").count, 2);
  EXPECT_EQ(SeenOf("/h").host, "named.example");
  EXPECT_EQ(SeenOf("/h").nocache, "");
  EXPECT_EQ(standin_->Object("bucket", "h2"), "abc");
}

// A signed URL's token reaches no error text and no log line.
TEST_F(UploadTest, SignedUrlTokenNotShown) {
  Object("/ok", "abc");
  source::testing::LogCapture logs;
  log::SetOutputLevel(log::Ldebug);
  for (const std::string& url : {src_->base + "/none?e=1&token=SECRET", std::string("http://u:SECRET@127.0.0.1:1/x?token=SECRET")}) {
    TaskInfo t = Task("signed", 3);
    t.result.download_url = url;
    TaskInfo got = Run(t, Conf());
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.result.error.find("SECRET"), std::string::npos) << got.result.error;
  }
  TaskInfo ok = Download("signed", "/ok?e=1&token=SECRET", 3);
  Expect(Run(ok, Conf()), {2, 200, ""}, "signed ok");
  model::Config lb = Conf();
  lb.io_host = src_->base;
  Expect(Run(ok, lb), {2, 200, ""}, "signed ok, load-balanced");
  lb.io_host = "http://127.0.0.1:1";
  lb.io_max_try_times = 1;
  TaskInfo failed = Run(ok, lb);
  EXPECT_EQ(failed.status_code, 701);
  EXPECT_EQ(failed.result.error.find("SECRET"), std::string::npos) << failed.result.error;
  log::SetOutputLevel(log::Linfo);
  EXPECT_NE(logs.text().find("/ok"), std::string::npos);
  EXPECT_EQ(logs.text().find("SECRET"), std::string::npos) << logs.text();
}

// A body that stops delivering is ended and the task retried (701).
TEST_F(UploadTest, StalledDownloadEnds) {
  Route("/stall", [this](http::ResponseWriter& w, http::Request& req) {
    w.header().Set("Content-Length", "10");
    w.WriteString("abc");
    w.Flush();
    for (;;) {
      {
        std::lock_guard g(mu_);
        if (release_) return;
      }
      if (req.ctx.Done()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  TransferOptions o;
  o.stallLimit = std::chrono::milliseconds(300);
  for (bool viaLb : {false, true}) {
    model::Config c = Conf();
    if (viaLb) c.io_host = src_->base;
    TaskInfo got = Run(Download("stall", "/stall", 10), c, o);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.status_code, 701) << got.result.error;
    EXPECT_NE(got.result.error.find("download stalled"), std::string::npos) << got.result.error;
  }
}

// Local files: a refused path and a failed size check end with 700 (the path rule itself has
// its own tests); a file and a link to it inside the source directory upload, with and without
// the part cache.
TEST_F(UploadTest, LocalFiles) {
  const std::string data = Bytes(3000);
  const std::string file = WriteFile("f", data);
  ASSERT_EQ(::symlink(file.c_str(), (root_ + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  const std::string outside = dir_ + "/outside-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::ofstream(outside) << "x";

  struct Case {
    std::string name, path;
    int64_t size;
    Outcome want;
  };
  std::vector<Case> cases = {
      {"missing", root_ + "/none", 1, {1, 700, "open " + root_ + "/none: ", true}},
      {"fifo", root_ + "/fifo", 0, {1, 700, "open " + root_ + "/fifo: not a regular file"}},
      {"outside the root", outside, 1,
       {1, 700, "open " + outside + ": not below the source directory " + root_ + "/", true}},
      {"size differs", file, 10, {1, 700, "task size not match, task:10, file:3000"}},
  };
  for (const Case& c : cases) {
    TaskInfo t = Task("local/bad", c.size);
    t.result.local_path = c.path;
    Expect(Run(t, Conf()), c.want, c.name);
  }
  EXPECT_EQ(standin_->Object("bucket", "local/bad"), std::nullopt);
  int n = 0;
  for (const std::string& path : {file, root_ + "/link"}) {
    for (bool cache : {false, true}) {
      model::Config c = Conf();
      c.enable_cache = cache;
      TaskInfo t = Task("local/" + std::to_string(n++), 3000);
      t.result.local_path = path;
      TaskInfo got = Run(t, c);
      Expect(got, {2, 200, ""}, t.result.key);
      EXPECT_EQ(standin_->Object("bucket", t.result.key), data);
      EXPECT_EQ(got.result.server_md5, Md5Hex(data));
    }
  }
  // A worker that is not a local source reads no local file, not even one its scheduler names.
  model::Config other = Conf();
  other.src.src_type = "http";
  TaskInfo t = Task("local/anywhere", 1);
  t.result.local_path = outside;
  Expect(Run(t, other),
         {1, 700, "local_path " + outside + " refused: this worker reads local files only with src_type local", true},
         "no local source");
  EXPECT_EQ(standin_->Object("bucket", "local/anywhere"), std::nullopt);
}

// From the multipart threshold on, the object goes in parts, one at a time: from a download
// (with and without the part cache) and from a local file.
TEST_F(UploadTest, Multipart) {
  const std::string data = Bytes(2 * 1048576 + 12345);
  Object("/big", data);
  const std::string file = WriteFile("big", data);
  TransferOptions o;
  o.multipartFrom = 1048576;
  o.partRetryInterval = std::chrono::milliseconds(10);
  int n = 0;
  for (bool local : {false, true}) {
    for (bool cache : {false, true}) {
      model::Config c = Conf();
      c.upload_part_size_mb = 1;
      c.enable_cache = cache;
      const std::string key = "mp/" + std::to_string(n++);
      TaskInfo t = local ? Task(key, static_cast<int64_t>(data.size())) : Download(key, "/big", static_cast<int64_t>(data.size()));
      if (local) t.result.local_path = file;
      t.result.md5 = Md5Hex(data);
      TaskInfo got = Run(t, c, o);
      Expect(got, {2, 200, ""}, key);
      EXPECT_EQ(standin_->Object("bucket", key), data) << key;
    }
  }
  // A part that fails once is sent again from the cache; without the cache the stream cannot
  // go back and the task ends with 400, unless the refusal came before any of the part's bytes
  // were taken from the stream (the stand-in may answer before reading the body): then the
  // retry sends the whole part and the object must be whole.
  for (bool cache : {true, false}) {
    model::Config c = Conf();
    c.upload_part_size_mb = 1;
    c.enable_cache = cache;
    ASSERT_TRUE(standin_->AddFault(R"({"route":"part","count":1,"status":503})"));
    const std::string key = cache ? "mp/retry-cached" : "mp/retry-stream";
    TaskInfo got = Run(Download(key, "/big", static_cast<int64_t>(data.size())), c, o);
    if (cache) {
      Expect(got, {2, 200, ""}, key);
      EXPECT_EQ(standin_->Object("bucket", key), data);
    } else if (got.status_code != 400) {
      Expect(got, {2, 200, ""}, key);
      EXPECT_EQ(standin_->Object("bucket", key), data);
    }
    standin_->ClearFaults();
  }
  // A part whose server etag differs from its local hash fails the task (retryable), and the
  // process goes on.
  model::Config c = Conf();
  c.upload_part_size_mb = 1;
  ASSERT_TRUE(standin_->AddFault(R"({"route":"part","count":1,"wrong_etag":true})"));
  TaskInfo got = Run(Download("mp/etag", "/big", static_cast<int64_t>(data.size())), c, o);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.status_code, 406);
  EXPECT_EQ(got.result.error.rfind("etag check failed, local: ", 0), 0u) << got.result.error;
}

}  // namespace
}  // namespace vamu::worker
