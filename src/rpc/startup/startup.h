// The start-up of the in-house packages, in dependency order: the foundation's tables, the
// seeding of the process-wide pseudo-random source with the wall time in nanoseconds, and the
// cross-region task package's values and the server-side RPC package's values. Runs once per process on the main thread, first thing in
// main; later calls do nothing.
#pragma once

namespace vamu::startup {

void Run();

}  // namespace vamu::startup
