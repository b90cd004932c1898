// The program's entry point. It reads no command line and no configuration file.

#include "game/client/native/startup.h"

int main() { return client::run_client(); }
