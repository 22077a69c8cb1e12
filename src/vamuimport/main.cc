#include "foundation/version/version.h"
#include "storage/conf/conf.h"
#include "storage/conf/v7conf.h"

int main(int argc, char** argv) {
  vamu::version::Startup(argc, argv);
  // Start-up steps of the client libraries, in their order: each writes its user agent; the
  // program's own user agent goes between the two and replaces the second a second later.
  vamu::conf::Startup();
  vamu::v7conf::Startup();
  return 0;
}
