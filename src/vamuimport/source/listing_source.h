// What the four listing kinds of source (local, OSS, S3, same-platform) share: the common
// constructor steps, a key file that takes the place of the kind's own listing, the task count,
// the key-file part of the eigenvalue, and ListSource with its listing thread and rescan cycle.
//
// The threads are those of Source: everything but MakeTaskDownloadUrl runs on the thread that
// builds and starts the scheduler; the listing thread alone runs the kind's passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "vamuimport/model/config.h"
#include "vamuimport/source/listing.h"
#include "vamuimport/source/source.h"

namespace vamu::source {

class HTTP;

class ListingSource : public Source {
 public:
  ~ListingSource() override;

  // base, "-" and the eigenvalue.
  std::string GetProgressFileName(std::string_view base) override;
  // Kept for the kind's passes, and for the key file's lines when there is a key file.
  void UseListingHooks(ListingHooks hooks) override;
  // With a key file, the key-file preparation; else src_objects_count, which must not be 0.
  base::Result<int64_t> GetTaskCount() override;
  // With a key file, the key-file listing; else the kind's passes under the rescan cycle on the
  // listing thread.
  void ListSource(int64_t latestOffset, int64_t latestIndex, std::string latestMarker, bool firstAllScanDone,
                  base::Time latestScanTime, std::shared_ptr<TaskQueue> queue) override;

  // The clock of the rescan cycle (tests pass a fake one); set before ListSource.
  void UseClock(base::Clock& clock) { clock_ = &clock; }
  const model::Src& settings() const { return src_; }

 protected:
  // The common constructor steps: the key-file source when key_file is set, and the rescan
  // interval (0 becomes 7200 seconds; below 900 is fatal, rescans or not).
  explicit ListingSource(const model::Src& src);

  // The final kind's destructor calls this first, so that the listing thread never runs on a
  // half-destroyed source.
  void StopListing() { thread_.Stop(); }
  // eigen, then "-file-" and the key file's MD5 when there is a key file.
  std::string WithKeyFile(std::string eigen) const;

  // One pass of the kind's own listing from rescan.marker(); false when the listing must stop.
  virtual bool ListPass(Rescan& rescan) = 0;
  // Called by ListSource before the listing thread starts (the kind's start line).
  virtual void OnListSource(const ResumePoint& from) {}
  // Called on the listing thread when a listing that does not rescan has ended.
  virtual void OnListingDone() {}

  model::Src src_;
  std::unique_ptr<HTTP> http_;
  std::chrono::seconds incrementalModeIntervalTime_;

 private:
  base::Clock* clock_ = &base::RealClock();
  ListingHooks hooks_;
  ListingThread thread_;
};

// The eigenvalue of the remote kinds without a key file: src_type, src_access_key, src_bucket
// and src_prefix joined with "-", every "/" then replaced by "-"; without a prefix the first
// three joined, nothing replaced.
std::string RemoteEigenvalue(const model::Src& src);

}  // namespace vamu::source
