#include "vamuimport/scheduler/platform.h"

#include "vamuimport/source/factory.h"

namespace vamu::scheduler {

namespace {

// The clients of the bucket-record, bucket-configuration and resource services are not part of
// the program yet: a scheduler that needs one says so, and the process ends at its start
// ("get dst bucket info err :").
base::Error NotBuilt(const char* what) { return base::NewError(std::string(what) + " is not built yet"); }

}  // namespace

Services PlatformServices() {
  Services s;
  s.fetchBucket = [](const model::Config&) -> base::Result<BucketRecord> {
    return NotBuilt("the bucket-record client");
  };
  s.bucketRegions = [](const model::Config&, const std::string&) -> base::Result<std::vector<BucketRegion>> {
    return NotBuilt("the bucket-configuration client");
  };
  s.newResourceClient = [](const model::Config&, const std::vector<std::string>&) -> StatFunc {
    return [](const base::Context&, const xlog::LoggerPtr&, const std::string&, const std::string&) {
      return NotBuilt("the resource-service client");
    };
  };
  s.newSource = source::New;
  s.clock = &base::RealClock();
  return s;
}

}  // namespace vamu::scheduler
