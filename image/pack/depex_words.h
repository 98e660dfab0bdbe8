// A dependency expression in words, as a person reads it: infix with "and",
// "or", "not", parentheses only where the postfix order needs them, and
// each GUID by its name where one is known.
#pragma once

#include <string>

#include "sim/firmware/depex.h"

namespace image {

// The name this project gives a GUID: a module file's name for the files of
// image/pack/module_files.cpp, else the GUID table's name, else the
// registry form.
std::string GuidWord(const EFI_GUID& Guid);

// When the file loads, as the words after "loads": "when A and (B or not
// C)", "before the file X", "on a schedule request, when A". Expression must
// be one ParseDepex accepted.
std::string DepexInWords(const sim::Depex& Expression);

}  // namespace image
