// smmreset-sim: runs the driver on the simulated platform and reports what it
// did (see --help).
#include <iostream>

#include "tools/cli/cli.h"

int main(int argc, char** argv) { return cli::Main(argc, argv, std::cout, std::cerr); }
