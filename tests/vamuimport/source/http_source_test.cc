/*
 * Tests the "http" source against a key file that is either already on disk or fetched from a
 * loopback server. GetTaskCount drives most tests: it downloads the key file when it is missing,
 * then counts its lines, and the tests check the returned count or error, the files left in the
 * directory and the log. The listing test calls CheckSource and GetTaskCount before ListSource,
 * then pops the tasks from the queue. The remaining tests cover building a task's download URL and
 * host, and the fatal exit when no key file is named.
 */
#include "vamuimport/source/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "base/http/server.h"
#include "foundation/errors/errors.h"
#include "source_test_util.h"
#include "vamuimport/source/factory.h"

namespace vamu::source {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::LogCapture;
using testing::PopN;
using testing::ReadFile;
using testing::TempDir;

const std::string kKeys = R"({"key":"a.txt","size":1})" "\n" R"({"key":"b.txt"})" "\n";
// Must change together with kKeys: the eigenvalue and the progress file name are both expected to
// end in it.
const std::string kKeysMd5 = "8ddcf1051d4cdefb17cf216b8b1027b3";

model::Src HttpSrc(const std::string& keyFile) {
  model::Src src;
  src.src_type = "http";
  src.key_file = keyFile;
  return src;
}

// A loopback server that answers GET /keys with a status and a body, and counts requests.
class KeyServer {
 public:
  KeyServer() {
    auto handler = base::http::MakeHandler([this](base::http::ResponseWriter& w, base::http::Request& r) {
      ++requests;
      // Each chunk is 64 KiB and is counted only after its write succeeds. A failed write ends the
      // handler, so a client that hangs up stops the loop well before the 1 GiB cap.
      if (r.url.path == "/endless") {
        // Without a length, until the client goes (or 1 GiB, so a test that fails still ends).
        const std::string chunk(65536, 'x');
        while (!r.ctx.Done() && sent < (int64_t{1} << 30)) {
          if (w.WriteString(chunk).err) return;
          sent += static_cast<int64_t>(chunk.size());
        }
        return;
      }
      // The status field applies to /keys alone; other paths get 404 whatever it holds.
      if (r.url.path != "/keys" || status != 200) {
        w.WriteHeader(r.url.path == "/keys" ? status.load() : 404);
        w.WriteString("no such key file");
        return;
      }
      w.WriteString(body);
    });
    base::http::ServerConfig cfg;
    // Port 0 lets the system pick a free port, which is why url() asks the running server for its
    // address.
    cfg.addr = "127.0.0.1:0";
    server_ = std::make_unique<base::http::Server>(cfg, handler);
    // A constructor cannot use ASSERT_EQ, which returns from the function, so a failed start is
    // reported but the test runs on.
    EXPECT_EQ(server_->Start(), nullptr);
  }
  // A bare host and port: the source gives it a scheme.
  std::string url(const std::string& path = "/keys") const { return server_->Addr() + path; }

  // Atomic because the test sets the status and reads the counters while the server's handler uses
  // them.
  std::atomic<int> status{200};
  std::string body = kKeys;
  std::atomic<int> requests{0};
  std::atomic<int64_t> sent{0};  // bytes of /endless

 private:
  // Declared last so that it is destroyed first, while the members its handler reaches through
  // this still exist.
  std::unique_ptr<base::http::Server> server_;
};

TEST(HttpSource, DownloadsAMissingKeyFile) {
  TempDir dir;
  KeyServer server;
  // At 98 bytes against the 41 of kKeys, a download that wrote over this file without emptying it
  // would leave a tail and fail the content check.
  dir.Write("keys.tmp", kKeys + kKeys + "stale and longer");  // from an earlier attempt
  model::Src src = HttpSrc(dir.path("keys"));
  src.key_file_download_url = server.url();
  LogCapture logs;
  auto source = NewHTTP(src);
  auto [count, err] = source->GetTaskCount();
  ASSERT_EQ(err, nullptr) << base::ErrText(err);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(ReadFile(dir.path("keys")), kKeys);
  EXPECT_FALSE(std::filesystem::exists(dir.path("keys.tmp")));
  EXPECT_EQ(source->GetEigenvalue(), "http-" + kKeysMd5);
  EXPECT_THAT(logs.text(), HasSubstr("Scheduler : download keyList file from  http://" + server.url()));
  // The next start finds the file and asks for nothing.
  EXPECT_EQ(NewHTTP(src)->GetTaskCount().value, 2);
  EXPECT_EQ(server.requests, 1);
}

// A failed download returns "getKeyFileByUrl failed" wrapping its cause, whose chain (what the
// scheduler's fatal line shows) names the cause and never the URL's query; nothing is left
// behind, and the next start asks again.
TEST(HttpSource, AFailedDownloadCarriesItsCauseAndLeavesNoKeyFile) {
  TempDir dir;
  KeyServer server;
  struct Case {
    const char* name;
    std::string url;
    int status;
    std::string cause;
  };
  const Case cases[] = {
      {"refused", "http://127.0.0.1:1/keys", 200, "Get \"http://127.0.0.1:1/keys\": dial tcp 127.0.0.1:1: connect: "},
      {"404", "http://" + server.url(), 404, ": the key file download was answered 404 Not Found"},
      {"500", "http://" + server.url(), 500, ": the key file download was answered 500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.status = c.status;
    model::Src src = HttpSrc(dir.path("keys"));
    src.key_file_download_url = c.url + "?token=SECRET-TOKEN";
    auto [count, err] = NewHTTP(src)->GetTaskCount();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(base::ErrText(err), "getKeyFileByUrl failed");
    EXPECT_NE(base::As<errors::ErrorInfo>(err), nullptr);
    const std::string chain = errors::ChainText(err);
    EXPECT_THAT(chain, HasSubstr("getKeyFileByUrl failed"));
    EXPECT_THAT(chain, HasSubstr(c.cause));
    EXPECT_THAT(chain, Not(HasSubstr("SECRET-TOKEN")));
    // The cases share one path, so a file left here would also keep the next case from downloading
    // at all.
    EXPECT_FALSE(std::filesystem::exists(dir.path("keys")));
    EXPECT_FALSE(std::filesystem::exists(dir.path("keys.tmp")));
  }
  server.status = 200;
  model::Src src = HttpSrc(dir.path("keys"));
  src.key_file_download_url = server.url();
  EXPECT_EQ(NewHTTP(src)->GetTaskCount().value, 2);
}

// With key_file_size set, a download is stopped as soon as it passes that size, and leaves no
// file behind; without it the same file downloads whole.
TEST(HttpSource, DownloadStopsPastKeyFileSize) {
  TempDir dir;
  KeyServer server;
  model::Src src = HttpSrc(dir.path("keys"));
  src.key_file_download_url = server.url("/endless");
  // The second 65536-byte chunk brings the total to 131072 and passes this limit.
  src.key_file_size = 100000;
  auto [count, err] = NewHTTP(src)->GetTaskCount();
  EXPECT_EQ(base::ErrText(err), "the key file download is longer than key_file_size (100000 bytes)");
  // More than 100000 bytes may be sent, since sockets buffer data the client never reads; 64 MiB
  // leaves room for that and is still far below the 1 GiB cap.
  EXPECT_LT(server.sent, int64_t{64} << 20);  // the server is not read to its end
  EXPECT_FALSE(std::filesystem::exists(dir.path("keys")));
  EXPECT_FALSE(std::filesystem::exists(dir.path("keys.tmp")));

  src.key_file_download_url = server.url();
  // A body of exactly key_file_size bytes is accepted: the limit is inclusive.
  src.key_file_size = static_cast<int64_t>(kKeys.size());
  EXPECT_EQ(NewHTTP(src)->GetTaskCount().value, 2);
}

TEST(HttpSource, DownloadLogLineLeavesOutTheQuery) {
  TempDir dir;
  KeyServer server;
  model::Src src = HttpSrc(dir.path("keys"));
  src.key_file_download_url = "http://" + server.url() + "?token=SECRET-TOKEN";
  LogCapture logs;
  EXPECT_EQ(NewHTTP(src)->GetTaskCount().value, 2);
  EXPECT_THAT(logs.text(), Not(HasSubstr("SECRET-TOKEN")));
}

TEST(HttpSource, ListsTheKeyFileAndNamesItsProgressFile) {
  TempDir dir;
  model::Src src = HttpSrc(dir.Write("keys", kKeys));
  std::unique_ptr<Source> s = New(src);
  s->CheckSource();
  ASSERT_EQ(s->GetTaskCount().value, 2);
  EXPECT_EQ(s->GetProgressFileName("progresses"), "progresses-http-" + kKeysMd5);
  EXPECT_EQ(NewHTTP(src)->GetTaskCount().err, nullptr);
  EXPECT_EQ(s->GetSourceBucket(), "");

  // The listing runs on this thread before anything is popped, so the queue needs room for every
  // task.
  auto q = std::make_shared<TaskQueue>(10);
  s->ListSource(0, 0, "ignored", true, base::Time::Unix(1, 0), q);
  auto tasks = PopN(*q);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[1].result.key, "b.txt");
  // The second line gives no size, which is listed as -1, not 0.
  EXPECT_EQ(tasks[1].result.size, -1);
  // A task's offset is the end of its line: 25 + 16 = 41 bytes, the whole file.
  EXPECT_EQ(tasks[1].result.offset, static_cast<int64_t>(kKeys.size()));

  // Only a local source reads local files: a line's local_path goes no further.
  model::Src named = HttpSrc(dir.Write("named", R"({"key":"p","local_path":"/etc/passwd","size":1})" "\n"));
  auto withPath = New(named);
  ASSERT_EQ(withPath->GetTaskCount().value, 1);
  auto listing = std::make_shared<TaskQueue>(10);
  withPath->ListSource(0, 0, "", false, {}, listing);
  auto listed = PopN(*listing);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].result.key, "p");
  EXPECT_EQ(listed[0].result.local_path, "");

  // Another key file, another name.
  model::Src other = HttpSrc(dir.Write("keys2", kKeys + kKeys));
  // Repeated keys are not merged: the two lines written twice count as four tasks.
  auto s2 = New(other);
  ASSERT_EQ(s2->GetTaskCount().value, 4);
  EXPECT_NE(s2->GetProgressFileName("progresses"), s->GetProgressFileName("progresses"));
}

TEST(HttpSource, MakeTaskDownloadUrl) {
  model::Src src = HttpSrc("unused");
  src.src_endpoint = "http://files.example";
  src.src_host = "files-host";
  auto s = NewHTTP(src);
  struct Case {
    std::string url, host, srcKey;
    std::string wantUrl, wantHost;
  };
  // A task without a URL gets the endpoint, a slash and its escaped src_key, and src_host unless
  // it has its own host. A task with a URL keeps it, and its empty host stays empty. In
  // "a%20b/50%" the valid escape stays, while the lone percent sign becomes %25.
  const Case cases[] = {
      {"", "", "a/b.txt", "http://files.example/a/b.txt", "files-host"},
      {"", "own-host", "a b?.txt", "http://files.example/a%20b%3F.txt", "own-host"},
      {"", "", "#/x#y?z=1", "http://files.example/%23/x%23y%3Fz=1", "files-host"},
      {"", "", "a%20b/50%", "http://files.example/a%20b/50%25", "files-host"},  // escapes kept
      {"http://elsewhere/x", "", "a/b.txt", "http://elsewhere/x", ""},            // kept as given
  };
  for (const Case& c : cases) {
    model::TaskInfo task;
    task.result.download_url = c.url;
    task.result.host = c.host;
    task.result.src_key = c.srcKey;
    // Differs from src_key, so a URL built from the wrong field would not match.
    task.result.key = "p/" + c.srcKey;
    s->MakeTaskDownloadUrl(&task);
    EXPECT_EQ(task.result.download_url, c.wantUrl);
    EXPECT_EQ(task.result.host, c.wantHost);
  }
}

TEST(HttpSourceDeathTest, NoKeyFileIsFatal) {
  // The threadsafe style runs the death test in a freshly started process instead of a bare fork,
  // which is unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(NewHTTP(HttpSrc(""))->CheckSource(), ::testing::ExitedWithCode(1),
              HasSubstr("src_type is http but no key_file_name in conf file"));
}

}  // namespace
}  // namespace vamu::source
