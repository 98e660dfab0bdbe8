// Compiled as a framework file: framework is the lowest layer.
#include "memory/smm_pool.h"
