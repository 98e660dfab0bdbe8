// smmreset-sim: runs the driver on the simulated platform and reports what it
// did (see --help).
#include <unistd.h>

#include <iostream>

#include "tools/cli/cli.h"
#include "tools/cli/output_file.h"

int main(int argc, char** argv) {
  // Standard output through a buffer that keeps the reason a write failed.
  cli::FdBuffer buffer(STDOUT_FILENO);
  std::ostream out(&buffer);
  return cli::Main(argc, argv, out, std::cerr);
}
