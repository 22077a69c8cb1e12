/*
 * Builds one identifying text from the program name, a version word, build facts, host and process
 * id, and installs it as the RPC client's user agent. Startup gets the text once from Text, stores
 * it, then hands it to a thread that checks it again a second later. Both stores compare first, so
 * an unchanged user agent isn't written again.
 */
#include "rpc/autoua/autoua.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fstream>

#include "base/base64.h"
#include "base/build_info.h"
#include "foundation/version/version.h"
#include "rpc/rpc/user_agent.h"

namespace vamu::autoua {

namespace {

std::string HostName() {
  char buf[256] = {};
  // The buffer's last zero byte is kept out of the call, so a long name that gets cut is still
  // terminated.
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

std::string FileMd5Prefix(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "_";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::string buf(1 << 16, '\0');
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(f.gcount()));
  }
  // The loop also ends on a read error, which doesn't set eof; a half-read file then gives "_"
  // instead of the digest of a part.
  const bool ok = f.eof();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  if (!ok) return "_";
  return base::Hex(std::string_view(reinterpret_cast<const char*>(md), n)).substr(0, 10);
}

}  // namespace

std::string program(std::string_view arg0) {
  if (arg0.empty()) return ".";
  while (!arg0.empty() && arg0.back() == '/') arg0.remove_suffix(1);
  if (arg0.empty()) return "/";
  const size_t slash = arg0.rfind('/');
  return std::string(slash == std::string_view::npos ? arg0 : arg0.substr(slash + 1));
}

std::string programVersion(std::string_view versionText, const std::string& programFile) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0;
  while (b < versionText.size() && space(versionText[b])) b++;
  size_t e = b;
  while (e < versionText.size() && !space(versionText[e])) e++;
  const std::string_view first = versionText.substr(b, e - b);
  // The whole word is compared, so "develop-2" is kept as it is; "v1.2.3-rc1-dirty" becomes
  // "v1.2.3-rc1".
  if (!first.empty() && first != "develop") return std::string(first.substr(0, 10));
  return FileMd5Prefix(programFile);
}

std::string Text(std::string_view arg0, std::string_view versionText) {
  return fmt::format("{}/{} ({}/{}; {}) {}/{}", program(arg0), programVersion(versionText, std::string(arg0)),
                     base::BuildOs(), base::BuildArch(), base::ToolchainVersion(), HostName(), getpid());
}

std::thread Startup(std::string_view arg0, base::Clock& clock) {
  std::string ua = Text(arg0, version::Text());
  if (rpc::GetUserAgent() != ua) rpc::SetUserAgent(ua);
  // The thread owns its text but only refers to the clock, which must outlive it.
  return std::thread([ua = std::move(ua), &clock] {
    clock.Sleep(base::Context::Background(), std::chrono::seconds(1));
    if (rpc::GetUserAgent() != ua) rpc::SetUserAgent(ua);
  });
}

}  // namespace vamu::autoua
