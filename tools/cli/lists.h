// --list WHAT: the names the scenario language and the trace know.
#pragma once

#include <ostream>
#include <string>

namespace cli {

// The kinds of list, for --help and messages: "guids, services, ...".
std::string ListKinds();
// Writes one name a line (with what it stands for); false with *error for
// an unknown kind.
bool WriteList(const std::string& what, std::ostream& out, std::string* error);

}  // namespace cli
