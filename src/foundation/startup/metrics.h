// The process-wide metrics registry, which holds the metric vectors that start-up registers
// (nothing serves or updates them). Registration runs on the start-up thread; the registry
// itself is safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace prometheus {
class Registry;
}

namespace vamu::metrics {

prometheus::Registry& Default();

enum class Kind { Counter, Gauge, Histogram };

// Registers one metric vector under its full name ("namespace_subsystem_name") with its help
// text, label names and (for histograms) bucket bounds. A name registered twice stops the program.
void RegisterVec(Kind kind, const std::string& fullName, const std::string& help, std::vector<std::string> labels,
                 std::vector<double> buckets = {});

// What a vector was registered with, for its members and for checks.
struct VecInfo {
  Kind kind;
  std::string help;
  std::vector<std::string> labels;
  std::vector<double> buckets;
};
std::optional<VecInfo> Info(std::string_view fullName);

}  // namespace vamu::metrics
