/*
 * Serves a process's vital figures and thread stacks over HTTP to an operator on the same host.
 * StartDiagnostics registers the two page handlers on the default router, binds the listener in
 * the calling thread and then serves from a detached thread. The handlers gather thread, memory
 * and stack data at request time, so a reply shows the current state, while the command line and
 * start time are captured once at installation.
 */
#include "vamuimport/entry/diagnostics.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "base/http/server.h"
#include "base/json.h"
#include "foundation/log/log.h"
#include "foundation/version/version.h"
#include "foundation/xlog/stack.h"

namespace vamu::entry {

namespace {

namespace http = base::http;

// 4 << 20 is 4194304 bytes (4 MiB), the limit passed to AllThreadStacks for one reply.
constexpr size_t kStackPageLimit = 4 << 20;

// The number of threads of this process (entries of /proc/self/task), -1 when unknown.
int64_t ThreadCount() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  int64_t n = 0;
  // Skips "." and ".."; the remaining entries are one directory per thread, so three threads give
  // 3.
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// The resident set size in bytes (the "VmRSS" line of /proc/self/status), -1 when unknown.
int64_t ResidentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("VmRSS:")) continue;
    try {
      // substr(6) drops "VmRSS:"; stoll skips the blanks before the number and stops at the unit,
      // so "VmRSS:  2048 kB" gives 2048 * 1024 = 2097152.
      return std::stoll(line.substr(6)) * 1024;  // the line counts kB
    } catch (const std::exception&) {
      return -1;
    }
  }
  return -1;
}

}  // namespace

base::Error InstallDiagnostics(http::ServeMux& mux, std::vector<std::string> cmdline) {
  // Uptime counts from this call, on the steady clock so that changes to the wall time don't
  // disturb it.
  const auto started = std::chrono::steady_clock::now();
  base::Error err = mux.HandleFunc(
      "/debug/vars", [cmdline = std::move(cmdline), started](http::ResponseWriter& w, http::Request&) {
        base::json::Writer j;
        j.Raw("{\"cmdline\":[");
        for (size_t i = 0; i < cmdline.size(); ++i) {
          if (i) j.Char(',');
          j.String(cmdline[i]);
        }
        j.Raw("],\"pid\":");
        j.Int(::getpid());
        j.Raw(",\"version\":");
        j.String(version::Text());
        j.Raw(",\"uptime_seconds\":");
        j.Int(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
        j.Raw(",\"threads\":");
        j.Int(ThreadCount());
        j.Raw(",\"resident_bytes\":");
        j.Int(ResidentBytes());
        j.Char('}');
        w.header().Set("Content-Type", "application/json; charset=utf-8");
        w.WriteString(j.str());
      });
  if (err) return err;
  return mux.HandleFunc("/debug/threads", [](http::ResponseWriter& w, http::Request&) {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteString(xlog::AllThreadStacks(kStackPageLimit));
  });
}

http::ServerConfig DiagnosticsServerConfig() {
  http::ServerConfig sc = http::StrictServerConfig(DiagnosticsAddr);
  sc.writeTimeout = std::chrono::seconds(60);
  sc.maxBodyBytes = 1 << 20;  // the pages read no body
  sc.maxConns = 16;
  sc.errorLog = [](std::string_view line) { log::Errorf("diagnostics listener: {}", line); };
  return sc;
}

void StartDiagnostics(int argc, char** argv) {
  std::vector<std::string> cmdline(argv, argv + argc);
  if (base::Error err = InstallDiagnostics(*http::DefaultServeMux(), std::move(cmdline)))
    log::Panicf("diagnostics listener: {}", err);
  auto server = std::make_shared<http::Server>(DiagnosticsServerConfig(), http::DefaultServeMux());
  // Listening happens here, so the address is known and logged before the roles start.
  if (base::Error err = server->Listen()) log::Panicf("diagnostics listener: {}", err);
  log::Infof("diagnostics listener on {}", server->Addr());
  // The captured shared_ptr keeps the server alive after this function returns. Serve returning at
  // all ends the process, as Panicf runs whatever err holds.
  std::thread([server] {
    base::Error err = server->Serve();
    log::Panicf("diagnostics listener: {}", err);
  }).detach();
}

}  // namespace vamu::entry
