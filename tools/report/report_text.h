// How the readable trace and the summary write text: padded columns, bytes
// as a reader wants to see them, quoted strings with their escapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace report {

std::string Pad(std::string s, size_t width);
// A byte of text as the reader wants to see it: 'a', CR, LF; "" for others.
std::string CharText(uint32_t v);
// Text in double quotes, with the escapes docs/smmreset-sim.md lists: \n,
// \r, \t, \", \\ and \xHH for any other byte outside printable ASCII.
std::string Quoted(const std::string& text);
// Text from an input file (a user-interface name, a path) as it is, but
// with the escapes of Quoted for control characters and bytes outside ASCII,
// so a name cannot move the cursor or colour a terminal.
std::string Escaped(const std::string& text);
// A word as it is (a name, a path), or quoted when it holds a space, a
// quote, a backslash or a byte outside printable ASCII, or is empty.
std::string WordText(const std::string& text);

}  // namespace report
