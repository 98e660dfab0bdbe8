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
  std::vector<std::string> table_files;  // each line table's files, as the table names them
  std::vector<LineRow> rows;             // sorted by rva (file: into table_files); no rows of line 0
  // Filled by ReadDebugFunctions:
  std::vector<int> file_of;              // table_files index -> files index; -1 outside the source root
  std::vector<std::string> files;        // relative to the build's source root
  std::vector<DebugFunction> functions;
};

// Reads the line table of the debug file at Path, whose addresses are
// ImageBase plus the RVA. False (and Error) when llvm-dwarfdump cannot be
// run or finds no line table.
bool ReadDebugLines(const std::string& Path, uint64_t ImageBase, DebugLines& Lines, std::string& Error);

// The same on a thread of its own (the listing overlaps the image's load),
// Lines filled by the time Finish returns true.
void StartReadingDebugLines(const std::string& Path, uint64_t ImageBase, DebugLines& Lines);
bool FinishReadingDebugLines(std::string& Error);

// The compile units' functions and source root, which only the tracefile
// needs: read on a thread of its own while the run goes on (Start), taken
// when the tracefile is written (Finish, which also resolves the files).
void StartReadingDebugFunctions(const std::string& Path);
void FinishReadingDebugFunctions(uint64_t ImageBase, DebugLines& Lines);

}  // namespace image
