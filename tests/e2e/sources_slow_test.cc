// The whole import for each kind of source, with the real program as separate processes (a
// scheduler and two workers; both roles in one process for a local tree), the stand-in platform
// as the destination and the source peers: every object must arrive byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "base/base64.h"
#include "base/http/test_server.h"
#include "e2e_fixture.h"
#include "peers/fake_oss.h"
#include "peers/node_peer.h"
#include "storage/etag/tetag.h"
#include "vamuimport/source/key_file.h"

namespace vamu::e2e {
namespace {

// Objects of mixed sizes, with blanks, non-ASCII letters and nested paths in their keys.
std::map<std::string, std::string> SampleObjects() {
  std::string big(300 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return {{"a.txt", "alpha"},
          {"empty", ""},
          {"dir/sub dir/b c.bin", std::string(70000, 'b')},
          {"Grüße/日本語.txt", "unicode"},
          {"dir/big.bin", big}};
}

// Every object is stored in the destination as it is in the source, with prefix before its key.
void ExpectImported(Job& job, const std::map<std::string, std::string>& objects, const std::string& prefix = "") {
  for (const auto& [key, data] : objects) {
    auto got = job.standin().Object("bucket", prefix + key);
    ASSERT_TRUE(got.has_value()) << prefix + key << "\n" << job.Logs();
    EXPECT_EQ(got->size(), data.size()) << key;
    EXPECT_TRUE(*got == data) << key;
  }
}

// A plain HTTP file server in this process: GET /files/<key> answers the object (with the
// given Content-MD5 header, when one is given).
class FileServer {
 public:
  explicit FileServer(std::map<std::string, std::string> objects, std::string contentMd5 = "")
      : objects_(std::move(objects)), contentMd5_(std::move(contentMd5)) {
    (void)server_.mux->HandleFunc("/files/", [this](base::http::ResponseWriter& w, base::http::Request& r) {
      auto it = objects_.find(r.url.path.substr(7));
      if (it == objects_.end()) {
        w.WriteHeader(404);
        return;
      }
      if (!contentMd5_.empty()) w.header().Set("Content-MD5", contentMd5_);
      w.header().Set("Content-Length", std::to_string(it->second.size()));
      w.WriteString(it->second);
    });
  }
  std::string url(const std::string& key) const { return server_.base + "/files/" + base::url::EscapePath(key); }
  std::string base() const { return server_.base + "/files"; }

 private:
  std::map<std::string, std::string> objects_;
  std::string contentMd5_;
  base::http::testing::TestServer server_;
};

TEST(Sources, LocalTreeInOneProcess) {
  Job job;
  auto objects = SampleObjects();
  for (const auto& [key, data] : objects) job.dir().Write("src/" + key, data);
  job.StartBoth({{"src_type", Q("local")},
                 {"src_prefix", Q(job.dir().path("src/"))},
                 {"src_objects_count", std::to_string(objects.size())},
                 {"dst_prefix", Q("imported/")}});
  ASSERT_TRUE(job.WaitFinished(objects.size())) << job.Logs();
  ExpectImported(job, objects, "imported/");
}

TEST(Sources, KeyFileOverHttpWithTwoWorkers) {
  auto objects = SampleObjects();
  FileServer files(objects);
  Job job;
  // Most lines name their download URL; "a.txt" is fetched from src_endpoint + "/" + key. Each
  // line carries fields of a report as well (no status yet, the object's content hash), which
  // its task takes to the worker and back.
  std::string keys;
  for (const auto& [key, data] : objects) {
    tetag::Digest hash;
    ASSERT_EQ(hash.Write(data).err, nullptr);
    keys += "{\"key\":" + Q(key) + ",\"size\":" + std::to_string(data.size()) +
            R"(,"status":0,"status_code":0,"error":"","hash":)" + Q(base::UrlsafeBase64(hash.Sum()));
    if (key != "a.txt") keys += ",\"download_url\":" + Q(files.url(key));
    keys += "}\n";
  }
  std::string keyFile = job.dir().Write("keys.jsonl", keys);
  job.StartScheduler({{"src_type", Q("http")},
                      {"key_file", Q(keyFile)},
                      {"key_file_size", std::to_string(keys.size())},
                      {"src_endpoint", Q(files.base())}});
  job.StartWorkers(2);
  ASSERT_TRUE(job.WaitFinished(objects.size())) << job.Logs();
  ExpectImported(job, objects);
  // One result line per object, once the next persist pass has written them.
  std::string results;
  ASSERT_TRUE(WaitUntil(
      [&] {
        results.clear();
        for (const auto& [name, text] : job.WorkFiles())
          if (name.starts_with("200-")) results += text;
        return std::count(results.begin(), results.end(), '\n') >= static_cast<int64_t>(objects.size());
      },
      std::chrono::seconds(30)))
      << job.Logs();
  EXPECT_EQ(std::count(results.begin(), results.end(), '\n'), static_cast<int64_t>(objects.size())) << results;
  for (const auto& [key, data] : objects) EXPECT_NE(results.find("\"key\":" + Q(key)), std::string::npos) << key;
}

// A source whose replies carry a Content-MD5 that is no MD5 (1400 Base64 characters, 1050
// bytes): it is ignored, and every task is imported and recorded.
TEST(Sources, AContentMd5ThatIsNoMd5IsIgnored) {
  auto objects = SampleObjects();
  FileServer files(objects, std::string(1400, 'A'));
  Job job;
  std::string keys;
  for (const auto& [key, data] : objects) keys += "{\"key\":" + Q(key) + ",\"download_url\":" + Q(files.url(key)) + "}\n";
  job.StartScheduler({{"src_type", Q("http")}, {"key_file", Q(job.dir().Write("keys.jsonl", keys))}});
  job.StartWorkers(1);
  ASSERT_TRUE(job.WaitFinished(objects.size(), std::chrono::seconds(60))) << job.Logs();
  ExpectImported(job, objects);
}

// The scheduler's settings for the bucket "osssrc" of the fake OSS server, holding count objects.
Members OssSource(const peers::FakeOss& oss, size_t count) {
  return {{"src_type", Q("oss")},
          {"src_bucket", Q("osssrc")},
          {"src_endpoint", Q(oss.endpoint())},
          {"src_access_key", Q("oss-ak")},
          {"src_secret_key", Q("oss-sk")},
          {"src_objects_count", std::to_string(count)}};
}

// The lines of the result files of code.
std::string ResultLines(const Job& job, int code) {
  std::string out;
  for (const auto& [name, text] : job.WorkFiles())
    if (name.starts_with(std::to_string(code) + "-")) out += text;
  return out;
}

// An object that a bucket lists but whose task would not fit a worker's "/acquire" reply (a key
// of a million "<", each written as six bytes in JSON) is never handed out: it ends as a failure
// line with the reason, and the objects around it are imported.
TEST(Sources, ABucketObjectTooLargeToHandOutIsAFailureLine) {
  const std::string huge(1'000'000, '<');
  peers::FakeOss oss("oss-ak", "oss-sk");
  oss.AddBucket("osssrc");
  const std::map<std::string, std::string> objects{{"a.txt", "alpha"}, {"z.txt", "zed"}};
  for (const auto& [key, data] : objects) oss.Put("osssrc", key, data);
  oss.Put("osssrc", huge, "never handed out");
  Job job;
  job.StartScheduler(OssSource(oss, 3));
  job.StartWorkers(1);
  ASSERT_TRUE(job.WaitFinished(3)) << job.Logs();
  ExpectImported(job, objects);
  const std::string failed = ResultLines(job, 400);
  EXPECT_EQ(std::count(failed.begin(), failed.end(), '\n'), 1) << base::LogCut(failed);
  EXPECT_NE(failed.find("\"key\":\"\\u003c\\u003c"), std::string::npos) << base::LogCut(failed);
  EXPECT_NE(failed.find("\"error\":\"the task cannot be handed out: its task would be handed out in "),
            std::string::npos)
      << base::LogCut(failed);
  EXPECT_EQ(job.standin().Object("bucket", huge), std::nullopt);
}

// A key file that grows after the start: the lines the start did not see are held to the same
// rule when the listing reaches them. One too large to hand out ends as a failure line, and the
// lines around it are imported.
TEST(Sources, AKeyFileLineAddedAfterTheStartTooLargeToHandOutIsAFailureLine) {
  const std::map<std::string, std::string> objects{{"a.txt", "alpha"}, {"b.txt", "bravo"}, {"c.txt", "charlie"}};
  FileServer files(objects);
  Job job;
  auto line = [](const std::string& key) { return "{\"key\":" + Q(key) + "}\n"; };
  const std::string keyFile = job.dir().Write("keys.jsonl", line("a.txt") + line("b.txt"));
  // The queue holds one task and no worker takes any yet, so the listing waits at the second
  // line. The source host, which every hand-out carries, leaves the big line room to spare.
  BackgroundProcess& scheduler = job.StartScheduler({{"src_type", Q("http")},
                                                     {"key_file", Q(keyFile)},
                                                     {"src_endpoint", Q(files.base())},
                                                     {"src_host", Q(std::string(8192, 'h'))},
                                                     {"input_chan_size", "1"}});
  ASSERT_TRUE(scheduler.WaitForLog("read from key_file 2")) << job.Logs();
  {
    // The longest line a key file may hold: a key of "<" (as it stands; JSON may escape it) that
    // the hand-out repeats, each "<" written there as six bytes.
    std::ofstream out(keyFile, std::ios::app | std::ios::binary);
    out << "{\"key\":\"" << std::string(source::MaxKeyFileLineBytes - 10, '<') << "\"}\n" << line("c.txt");
  }
  job.StartWorkers(1);
  ASSERT_TRUE(job.WaitFinished(4)) << job.Logs();
  ExpectImported(job, objects);
  const std::string failed = ResultLines(job, 400);
  EXPECT_EQ(std::count(failed.begin(), failed.end(), '\n'), 1) << base::LogCut(failed);
  EXPECT_NE(failed.find("\"index\":3,\"error\":\"the task cannot be handed out: "), std::string::npos)
      << base::LogCut(failed);
}

// Python's plain HTTP file server (tests/peers/file_server.py) serving a directory on 127.0.0.1,
// on a port the system picks; it ends with the object.
class PlainFileServer {
 public:
  explicit PlainFileServer(const std::string& dir)
      : proc_({"python3", "-u", peers::PeersDir() + "/file_server.py", "--bind", "127.0.0.1", "0", "--directory",
               dir}) {
    // "Serving HTTP on 127.0.0.1 port 40123 (http://127.0.0.1:40123/) ..."
    const std::string line = proc_.ReadLine(std::chrono::seconds(60));
    const size_t at = line.find(" port ");
    if (at == std::string::npos) {
      ADD_FAILURE() << "python3 http.server did not start: " << line;
      return;
    }
    endpoint_ = "http://127.0.0.1:" + std::to_string(std::stoi(line.substr(at + 6)));
  }
  const std::string& endpoint() const { return endpoint_; }

 private:
  peers::PipedProcess proc_;
  std::string endpoint_;
};

// Key-file lines without download_url are fetched from src_endpoint + "/" + the key, the key
// escaped as a path: "#", "?", blanks, a "%" without two hexadecimal digits after it, control
// bytes and non-ASCII letters name the file itself (no fragment, no query), "/" separates
// directories, and a key written escaped ("a%20b") names the file its escapes spell ("a b").
TEST(Sources, KeysWithReservedBytesFromAPlainHttpServer) {
  const std::map<std::string, std::string> files = {
      {"#/  lead and trail   1118", std::string(70000, 'L')},  // under a directory named "#"
      {"#/plain.txt", "plain under a directory named #"},
      {"what?.txt", "a question mark"},
      {"q?x=1&y=2#frag", "a query and a fragment"},
      {"  blanks  around  ", "blanks"},
      {"50%off 100%", "percent signs that start no escape"},
      {"Grüße/日本語 #1.txt", "non-ASCII letters"},
      {"ctl\x01" "byte", "a control byte"},
      {"a b", "named by an escaped key"},
  };
  source::testing::TempDir served;
  for (const auto& [name, data] : files) served.Write("srv/" + name, data);
  PlainFileServer server(served.path("srv"));
  ASSERT_FALSE(server.endpoint().empty());

  // Every file by the key that names it: its name, but "a%20b" for "a b".
  std::map<std::string, std::string> objects;
  std::string keys;
  bool withSize = true;
  for (const auto& [name, data] : files) {
    const std::string key = name == "a b" ? "a%20b" : name;
    objects[key] = data;
    keys += "{\"key\":" + Q(key) + (withSize ? ",\"size\":" + std::to_string(data.size()) : "") + "}\n";
    withSize = !withSize;
  }
  Job job;
  job.StartScheduler({{"src_type", Q("http")},
                      {"key_file", Q(job.dir().Write("keys.jsonl", keys))},
                      {"src_endpoint", Q(server.endpoint())}});
  job.StartWorkers(1);
  ASSERT_TRUE(job.WaitFinished(objects.size())) << job.Logs();
  ExpectImported(job, objects);
  std::map<std::string, int> codes;
  ASSERT_TRUE(WaitUntil([&] { return (codes = CodesByKey(job)).size() >= objects.size(); },
                        std::chrono::seconds(30)))
      << job.Logs();
  for (const auto& [key, data] : objects) EXPECT_EQ(codes[key], 200) << key;
  EXPECT_EQ(codes.size(), objects.size());
}

TEST(Sources, S3BucketWithTwoWorkers) {
  VAMU_SKIP_WITHOUT_PEERS();
  auto objects = SampleObjects();
  std::string seed = R"({"buckets":{"s3src":[)";
  bool first = true;
  for (const auto& [key, data] : objects) {
    if (key == "empty" || key == "dir/big.bin") continue;  // bodies seeded as text
    seed += std::string(first ? "" : ",") + "{\"key\":" + Q(key) + ",\"body\":" + Q(data) + "}";
    first = false;
  }
  seed += "]}}";
  objects.erase("empty");
  objects.erase("dir/big.bin");
  peers::S3rver s3(seed);
  ASSERT_FALSE(s3.endpoint().empty());
  Job job;
  job.StartScheduler({{"src_type", Q("S3")},
                      {"src_bucket", Q("s3src")},
                      {"src_endpoint", Q(s3.endpoint())},
                      {"src_s3_region", Q("us-east-1")},
                      {"s3_force_path_style", "true"},
                      {"src_access_key", Q("S3RVER")},
                      {"src_secret_key", Q("S3RVER")},
                      {"src_objects_count", std::to_string(objects.size())}});
  job.StartWorkers(2);
  ASSERT_TRUE(job.WaitFinished(objects.size())) << job.Logs();
  ExpectImported(job, objects);
}

TEST(Sources, OssBucketWithTwoWorkers) {
  auto objects = SampleObjects();
  peers::FakeOss oss("oss-ak", "oss-sk");
  oss.AddBucket("osssrc");
  for (const auto& [key, data] : objects) oss.Put("osssrc", key, data);
  Job job;
  job.StartScheduler(OssSource(oss, objects.size()));
  job.StartWorkers(2);
  ASSERT_TRUE(job.WaitFinished(objects.size())) << job.Logs();
  ExpectImported(job, objects);
}

TEST(Sources, SamePlatformBucketWithTwoWorkers) {
  auto objects = SampleObjects();
  // The stand-in loads the source bucket's objects from files (bytes need not be text).
  source::testing::TempDir seed;
  std::string list;
  int n = 0;
  for (const auto& [key, data] : objects) {
    std::string file = seed.Write("o" + std::to_string(n++), data);
    list += std::string(list.empty() ? "" : ",") + "{\"bucket\":\"src\",\"key\":" + Q(key) + ",\"file\":" + Q(file) + "}";
  }
  Job job("\"objects\":[" + list + "]");
  job.StartScheduler({{"src_type", Q("tovix")},
                      {"src_bucket", Q("src")},
                      {"src_access_key", Q("ak")},
                      {"src_secret_key", Q("sk")},
                      {"tovix_uc_host", Q(job.standin().ports().uc)},
                      {"src_objects_count", std::to_string(objects.size())}});
  job.StartWorkers(2);
  ASSERT_TRUE(job.WaitFinished(objects.size())) << job.Logs();
  ExpectImported(job, objects);
}

}  // namespace
}  // namespace vamu::e2e
