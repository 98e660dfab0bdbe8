// Everything of the platform declarations in one include.
#pragma once

#include "uefi/base.h"
#include "uefi/guids.h"
#include "uefi/hob.h"
#include "uefi/protocols.h"
#include "uefi/tables.h"
