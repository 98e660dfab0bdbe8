// What the image's debug file says of its code: each row of the DWARF line
// table (the instruction it starts at, the source file and line) and each
// function's address range, read with llvm-dwarfdump. Paths are made
// relative to the directory the image was built in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace image {

struct LineRow {
  uint32_t rva = 0;
  uint32_t file = 0;  // index into DebugLines::files
  uint32_t line = 0;
};

struct DebugFunction {
  std::string name;
  uint32_t low = 0, high = 0;  // [low, high) as image RVAs
};

struct DebugLines {
  std::vector<std::string> files;  // relative to the build's source root
  std::vector<LineRow> rows;       // sorted by rva; rows of line 0 and files outside the root left out
  std::vector<DebugFunction> functions;
};

// Reads the line table and functions of the debug file at Path, whose
// addresses are ImageBase plus the RVA. False (and Error) when
// llvm-dwarfdump cannot be run or finds no line table.
bool ReadDebugLines(const std::string& Path, uint64_t ImageBase, DebugLines& Lines, std::string& Error);

}  // namespace image
