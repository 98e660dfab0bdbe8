// What a firmware file or volume holds, in words: for a volume its header,
// block map and free space; for each file its name, type, size, alignment,
// state and both checksums; for each section its place, size and what it
// says (a dependency expression decoded, the user-interface text, the
// version, the PE32 image's shape). Read with the project's own readers: of
// an input they refuse only what its header says is listed, with their
// reason.
#pragma once

#include <string>

#include "image/pack/ffs_writer.h"

namespace image {

// True when Bytes start as a firmware volume does (the "_FVH" signature):
// they are listed as one, else as a firmware file on its own.
bool LooksLikeVolume(const Bytes& Bytes);

// The listing of Bytes (a volume or one firmware file) into Out. False and
// Error when the reader refuses the input; Out then holds what the header
// says, its checksum or checksums recomputed (nothing when there is no
// whole header).
bool ListFirmware(const Bytes& Bytes, std::string& Out, std::string& Error);

}  // namespace image
