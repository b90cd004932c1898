// The program's entry point. It reads no command line and no configuration file.

#include "base/log.h"

int main() {
  logging::init_from_env();
  return 0;
}
