#include "foundation/version/version.h"
#include "rpc/autoua/autoua.h"
#include "rpc/startup/startup.h"

int main(int argc, char** argv) {
  vamu::startup::Run();
  // The user agent's timer stores it once more a second later; it is never stopped.
  vamu::autoua::Startup(argc > 0 ? argv[0] : "").detach();
  vamu::version::Startup(argc, argv);
  return 0;
}
