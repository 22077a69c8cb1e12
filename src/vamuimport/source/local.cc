#include "vamuimport/source/local.h"

#include <fcntl.h>

#include <vector>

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

bool Local::ListPass(Rescan& rescan) {
  const std::string& prefix = src_.src_prefix;
  WalkHooks hooks;
  hooks.visit = [&](const WalkEntry& e) {
    model::TaskInfo task;
    // Paths are the root as written joined with the names below it, so the prefix is theirs.
    task.result.key = src_.ignore_dir ? e.path.substr(e.path.rfind('/') + 1) : e.path.substr(prefix.size());
    task.result.size = e.size;
    task.result.local_path = e.path;
    task.result.list_marker = e.path;
    return rescan.Send(std::move(task), e.mtime) != Rescan::Sent::kStopped;
  };
  hooks.onError = [&](const base::Error& err) {
    log::Warnf("An error :{}  while walk the directory: {}", err, prefix);
  };
  return WalkTree(prefix, rescan.marker(), hooks);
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
