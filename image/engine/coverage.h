// Line coverage of the shipped image as it runs: a breakpoint (INT3) stands
// at each instruction the debug file's line table starts a row at, in every
// loaded copy whose code the debug file describes; the first hit restores
// the image's own byte and notes the row, so the image runs its own bytes
// at full speed afterwards and does what it does without coverage. At the
// end the rows hit become an lcov tracefile by source line and function.
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <ostream>
#include <string>

namespace image {

class MappedImage;

// Turns coverage on for this process with the debug file at DebugPath (its
// line table read once, while the image loads). False (and Error) when the
// file is not a PE image.
bool StartCoverage(const std::string& DebugPath, std::string& Error);
bool CoverageOn();

// Plants the breakpoints in a copy just loaded (nothing when coverage is
// off or the copy's code is not the debug file's) and forgets the copy as
// it unloads.
void PlantCoverage(const MappedImage& Image);
void RemoveCoverage(const MappedImage& Image);

// The engine's claim asks this first: true when the fault is one of the
// breakpoints, which is then gone and the instruction runs again.
bool ClaimCoverageTrap(int Signal, const siginfo_t& Info, ucontext_t& Context);

// For a fuzzer: the rows' sites numbered in address order (0 until the
// line table is read, which this waits for), and a function told of each
// breakpoint's hit by that number. A site once hit is not planted again in
// a later copy, so a run reports only the sites no run before it reached.
size_t CoverageSiteCount();
void SetCoverageHitListener(void (*Listener)(size_t Site));

// Writes every row hit so far as an lcov tracefile (test name TestName,
// source paths relative to the project root the debug file was built in);
// false (and Error) when the debug file's line table could not be read.
bool WriteCoverage(std::ostream& Out, const std::string& TestName, std::string& Error);

}  // namespace image
