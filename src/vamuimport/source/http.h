// The HTTP source: a key file of task records whose objects lie on an HTTP server. The key file
// is read from disk, or fetched from key_file_download_url when it is missing; the other kinds
// of source use an HTTP source for their key file too.
//
// Threads as for every Source: MakeTaskDownloadUrl reads only the settings and may run on many
// hand-out threads at once, beside the listing thread; GetTaskCount completes the key file's
// size and MD5 before the listing starts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "vamuimport/model/config.h"
#include "vamuimport/source/key_file.h"
#include "vamuimport/source/listing.h"
#include "vamuimport/source/source.h"

namespace vamu::source {

class HTTP final : public Source {
 public:
  // Takes its own copy of the settings, key_file_download_url given a scheme by use_https.
  // download fetches a missing key file; without one, the source's own HTTP client does (5000
  // seconds for the whole download, certificates checked unless insecure_skip_verify).
  explicit HTTP(const model::Src& src, KeyFileDownloader download = {});
  ~HTTP() override;

  // key_file must be set.
  void CheckSource() override;
  // src_type, "-" and the key file's MD5.
  std::string GetEigenvalue() override;
  std::string GetProgressFileName(std::string_view base) override;
  std::string GetSourceBucket() override { return ""; }
  // Every line of the key file is held to the hand-out at the start, and again by the listing.
  void UseListingHooks(ListingHooks hooks) override { hooks_ = std::move(hooks); }
  // The key-file preparation; its count of lines.
  base::Result<int64_t> GetTaskCount() override;
  // The key-file listing from latestOffset; the marker and scan arguments are not used.
  void ListSource(int64_t latestOffset, int64_t latestIndex, std::string latestMarker, bool firstAllScanDone,
                  base::Time latestScanTime, std::shared_ptr<TaskQueue> queue) override;
  // A task without download_url gets src_endpoint, "/" and its src_key escaped as a path whose
  // escapes are kept (url::EscapePathKeepEscapes: "#", "?", blanks and the like are escaped, "/"
  // and "%XX" stay), and src_host as its host when it has none; a task with one keeps it.
  void MakeTaskDownloadUrl(model::TaskInfo* task) override;

  const model::Src& settings() const { return src_; }

 private:
  model::Src src_;
  KeyFileDownloader download_;
  ListingHooks hooks_;
  ListingThread thread_;
};

std::unique_ptr<HTTP> NewHTTP(const model::Src& src);

// The download of a key file through the engine's HTTP client: a GET of url whose body, for a
// reply of status 200, is copied to dst.
KeyFileDownloader HttpKeyFileDownloader(bool insecureSkipVerify);

}  // namespace vamu::source
