#include "foundation/version/version.h"

int main(int argc, char** argv) {
  vamu::version::Startup(argc, argv);
  return 0;
}
