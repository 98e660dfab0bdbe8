// Assertion hook and error stop.
#pragma once

#include "uefi/base.h"

// TRUE whenever it returns; with AssertStopEnable it raises an error stop.
BOOLEAN AssertStop(UINT32 Code);
// Shows Code on the POST display and cycles it for ever; returns FALSE only
// when SimulatorCheck reports a simulator.
BOOLEAN ErrorStop(UINT32 Code);
