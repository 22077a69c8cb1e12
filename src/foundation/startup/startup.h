// The start-up of the in-house foundation packages: error values, lookup tables, the fixed time
// zone, the digests of empty input, the metric vectors of the process-wide registry and the
// rate-limit script's info line. Runs once per process, on the main thread before any other
// work; a failure (only possible with broken built-in data) stops the program. Later calls do
// nothing.
#pragma once

namespace vamu::startup {

void RunFoundation();

}  // namespace vamu::startup
