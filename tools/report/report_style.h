// How the report reaches a terminal: lines kept to a width it shows (a
// longer line goes on in continuation lines, nothing is cut), and colour
// only where a reader looks at a terminal. Text is built with tone marks
// that take no column; writing it turns them into colour or drops them.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

namespace report {

struct Style {
  bool colour = false;
  size_t width = 120;
};

// Colour on a terminal only: fd is one and NO_COLOR is unset or empty.
bool ColourWanted(int fd);

enum class Tone : char { Good = 'g', Bad = 'r', Warn = 'y', Quiet = 'd', Heading = 'b' };
// The text marked with a tone: colour when written with colour, as it is otherwise.
std::string Toned(Tone tone, const std::string& text);

// The columns a line takes on a terminal (tone marks take none).
size_t Columns(const std::string& line);
// The line broken where it passes style.width: at the last space outside
// quotes, else at the width itself; continuation lines start with `indent`
// spaces. Each piece ends with '\n'.
std::string Wrapped(const std::string& line, size_t indent, const Style& style);
// The tone marks as colour, or removed.
std::string Painted(const std::string& text, const Style& style);
// Each line of text wrapped (continuing under its value, "name:  value",
// or four columns in), then painted.
void WriteLines(const std::string& text, const Style& style, std::ostream& out);

}  // namespace report
