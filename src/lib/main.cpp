#include "lib/run.h"
#include "platform/paths.h"

int main(int argc, char** argv) {
  qvl::platform::restrict_library_search_path();
  return qvl::run(argc, argv);
}
