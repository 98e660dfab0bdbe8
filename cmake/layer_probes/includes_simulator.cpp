// Compiled as a driver-layer file: the simulator is out of reach.
#include "sim/machine/machine.h"
