// smmreset-sim: runs the driver on the simulated platform. (First form.)
#include <cstdio>

int main() {
  std::puts("smmreset-sim: the simulator command is being built");
  return 0;
}
