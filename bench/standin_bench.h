// Helpers of the benchmarks that run against the stand-in platform: upload tokens of its test
// account, shell commands (curl) with their output, and the figure line every benchmark prints.
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "storage/uptoken/auth_policy.h"

namespace vamu::bench {

// An upload token of the stand-in's account "ak"/"sk" for key in "bucket", valid for an hour.
inline std::string Token(const std::string& key) {
  uptoken::AuthPolicy p;
  p.Scope = "bucket:" + key;
  p.Deadline = static_cast<int64_t>(time(nullptr)) + 3600;
  return uptoken::MakeAuthTokenString("ak", "sk", p);
}

inline double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs a shell command; its standard output, or nullopt when it failed.
inline std::optional<std::string> Run(const std::string& cmd) {
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (::pclose(f) != 0) return std::nullopt;
  return out;
}

inline size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// Prints one figure; ratio is ours over limit, or limit over ours when lower is better.
inline void Figure(const char* name, double ours, double limit, const char* unit, bool lowerIsBetter = false) {
  double ratio = lowerIsBetter ? (ours > 0 ? limit / ours : 0) : (limit > 0 ? ours / limit : 0);
  std::printf("%s: ours=%.1f limit=%.1f unit=%s ratio=%.3f\n", name, ours, limit, unit, ratio);
  std::fflush(stdout);
}

// The headers of a curl upload with token and content type.
inline std::string CurlHeaders(const std::string& token, const std::string& type) {
  return " -H 'Authorization: UpToken " + token + "' -H 'Content-Type: " + type + "' -H 'Expect:'";
}

}  // namespace vamu::bench
