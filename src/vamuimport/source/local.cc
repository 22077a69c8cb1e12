#include "vamuimport/source/local.h"

#include <fcntl.h>

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "foundation/log/log.h"
#include "vamuimport/source/file_util.h"
#include "vamuimport/source/local_walk.h"

namespace vamu::source {

Local::Local(const model::Src& src) : ListingSource(src) {}

Local::~Local() { StopListing(); }

std::unique_ptr<Local> NewLocal(const model::Src& src) { return std::make_unique<Local>(src); }

void Local::CheckSource() {
  const std::string& prefix = src_.src_prefix;
  if (prefix.empty()) log::Fatal("src_type is local but no src_prefix in conf file");
  if (prefix.back() != '/') log::Fatal("src_type is local but src_prefix is invalid", prefix);
  auto [dir, err] = File::Open(prefix, O_RDONLY);
  if (err) log::Fatal(err, prefix);
  eigenvalue_ = parseSrcPrefix(prefix);
}

std::string Local::GetEigenvalue() { return WithKeyFile(src_.src_type + "-" + eigenvalue_); }

void Local::OnListSource(const ResumePoint& from) {
  log::Infof("Scheduler ListSource from dir :{} start from index : {}, marker: {},isIncremental {}", src_.src_prefix,
             from.index, from.marker, src_.is_incremental);
}

namespace {

// path with every byte that is not valid UTF-8 written as \x.. (and quotes and backslashes
// escaped), so that it reads unambiguously in a result line.
std::string EscapedPath(std::string_view path) {
  std::string q = base::Quote(path);
  return q.substr(1, q.size() - 2);
}

// Whether path is one of paths or lies below one of them.
bool AtOrBelow(std::string_view path, const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    if (path.starts_with(p) && (path.size() == p.size() || path[p.size()] == '/' || p.ends_with('/'))) return true;
  }
  return false;
}

}  // namespace

bool Local::ListPass(Rescan& rescan) {
  const std::string& prefix = src_.src_prefix;
  // Paths are the root as written joined with the names below it, so the prefix is theirs. A
  // path that is not valid UTF-8 is shown escaped; its marker keeps its bytes, for walk order.
  auto taskOf = [&](const std::string& path, bool validUtf8) {
    model::TaskInfo task;
    task.result.key =
        src_.ignore_dir ? path.substr(path.rfind('/') + 1) : path.substr(std::min(prefix.size(), path.size()));
    task.result.local_path = path;
    task.result.list_marker = path;
    if (!validUtf8) {
      task.result.key = EscapedPath(task.result.key);
      task.result.local_path = EscapedPath(path);
    }
    return task;
  };
  std::vector<std::string> unread;
  WalkHooks hooks;
  hooks.visit = [&](const WalkEntry& e) {
    const bool validUtf8 = base::ValidUtf8(e.path);
    model::TaskInfo task = taskOf(e.path, validUtf8);
    if (!validUtf8) {
      if (rescan.Skips(e.mtime)) return true;
      return rescan.Fail(std::move(task), model::InvalidArgs, "file name is not valid UTF-8");
    }
    task.result.size = e.size;
    // What the last pass could not read is listed whole once it can be.
    const base::Time& time = AtOrBelow(e.path, unreadPaths_) ? rescan.startScanTime() : e.mtime;
    return rescan.Send(std::move(task), time) != Rescan::Sent::kStopped;
  };
  hooks.onError = [&](const std::string& path, const base::Error& err) {
    log::Warnf("An error :{}  while walk the directory: {}", base::LogCut(base::ErrText(err)), prefix);
    unread.push_back(path);
    return rescan.Fail(taskOf(path, base::ValidUtf8(path)), model::SrcFetchFail, base::ErrText(err));
  };
  const bool whole = WalkTree(prefix, rescan.marker(), hooks);
  if (whole) unreadPaths_ = std::move(unread);
  return whole;
}

std::string parseSrcPrefix(std::string_view srcPrefix, std::string_view os) {
  std::vector<std::string> words{"root"};
  size_t start = 0;
  while (start <= srcPrefix.size()) {
    size_t end = srcPrefix.find('/', start);
    if (end == std::string_view::npos) end = srcPrefix.size();
    if (end > start) words.emplace_back(srcPrefix.substr(start, end - start));
    start = end + 1;
  }
  if (os == "windows" && words.size() > 1 && words[1].ends_with(':')) words[1].pop_back();
  words.emplace_back("dir");
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += '-';
    out += w;
  }
  return out;
}

}  // namespace vamu::source
