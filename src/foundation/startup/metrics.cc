/*
 * Registers metric families with Prometheus and keeps their labels and buckets in a table beside
 * the registry. RegisterVec claims the name in the table first and only then creates the family,
 * and a failure in either step stops the program.
 */
#include "foundation/startup/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <map>
#include <mutex>

#include "foundation/log/log.h"

namespace vamu::metrics {

namespace {

struct Vecs {
  std::mutex mu;
  // The transparent comparator lets Info search with a string_view without building a string.
  std::map<std::string, VecInfo, std::less<>> byName;
};

Vecs& LabelTable() {
  static Vecs l;
  return l;
}

}  // namespace

prometheus::Registry& Default() {
  static prometheus::Registry r(prometheus::Registry::InsertBehavior::Throw);
  return r;
}

void RegisterVec(Kind kind, const std::string& fullName, const std::string& help, std::vector<std::string> labels,
                 std::vector<double> buckets) {
  auto& t = LabelTable();
  {
    std::lock_guard g(t.mu);
    if (!t.byName.emplace(fullName, VecInfo{kind, help, std::move(labels), std::move(buckets)}).second) {
      log::Fatal("metrics: duplicate metrics collector registration attempted:", fullName);
    }
  }
  try {
    switch (kind) {
      case Kind::Counter:
        prometheus::BuildCounter().Name(fullName).Help(help).Register(Default());
        break;
      case Kind::Gauge:
        prometheus::BuildGauge().Name(fullName).Help(help).Register(Default());
        break;
      case Kind::Histogram:
        // prometheus-cpp takes bucket bounds when a histogram is added to the family, so here they
        // are kept only in VecInfo.
        prometheus::BuildHistogram().Name(fullName).Help(help).Register(Default());
        break;
    }
  } catch (const std::exception& e) {
    log::Fatal("metrics: cannot register", fullName + ":", e.what());
  }
}

std::optional<VecInfo> Info(std::string_view fullName) {
  auto& t = LabelTable();
  std::lock_guard g(t.mu);
  auto it = t.byName.find(fullName);
  if (it == t.byName.end()) return std::nullopt;
  // Returns a copy, so the caller holds nothing that needs the lock.
  return it->second;
}

}  // namespace vamu::metrics
