// The S3-save hand-off as the trace tells it, one line per step: the texts
// the driver printed (through the POST-port stream), the assertion codes it
// stopped with (0xDEAD on port 0xE0, then the code on 0x80), the MMIO
// configuration MSR read, the handlers the firmware ran and the services the
// driver called (with the protocol, PCD or group named and a failed status
// shown). Tests compare these lines as whole ordered tables.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "sim/trace/trace.h"

namespace s3test {

inline std::string Hex32(uint64_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08llx", static_cast<unsigned long long>(v));
  return b;
}

inline std::vector<std::string> Story(const std::vector<sim::Event>& events, size_t from = 0,
                                      size_t to = static_cast<size_t>(-1)) {
  constexpr uint64_t StreamStart = 0x5F535452, StreamEnd = 0x5F454E44;
  std::vector<std::string> lines;
  bool text_open = false, stop_armed = false;
  std::string text;
  for (size_t i = from; i < events.size() && i < to; ++i) {
    const sim::Event& e = events[i];
    if (e.op == "io-write") {
      uint64_t port = e.Num("port"), width = e.Num("width"), value = e.Num("value");
      if (port == 0xE0 && width == 16 && value == 0xDEAD) {
        stop_armed = true;
      } else if (port == 0x80 && width == 32 && value == StreamStart) {
        text_open = true;
        text.clear();
      } else if (port == 0x80 && width == 32 && value == StreamEnd) {
        // The formatter sends each line feed of a message as CR LF.
        std::string message;
        for (size_t k = 0; k < text.size(); ++k)
          if (!(text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n')) message += text[k];
        lines.push_back("print " + message);
        text_open = false;
      } else if (port == 0x80 && width == 8 && text_open) {
        text += static_cast<char>(value);
      } else if (port == 0x80 && width == 32 && stop_armed) {
        lines.push_back("assert " + Hex32(value));
        stop_armed = false;
      }
      continue;
    }
    if (e.op == "msr-read" && e.Num("msr") == 0xC0010058) {
      lines.push_back("msr-read 0xc0010058");
      continue;
    }
    if (e.op == "handler" && e.Text("edge") == "begin") {
      lines.push_back("handler " + e.Text("kind"));
      continue;
    }
    if (e.op != "call" || e.Find("by") || e.Text("edge") == "begin") continue;
    std::string line = e.Text("service");
    for (const char* key : {"protocol", "name", "group"})
      if (e.Find(key)) line += " " + e.Text(key);
    if (e.Text("service").find("AllocatePool") != std::string::npos)
      line += " " + std::to_string(e.Num("size"));
    if (e.Find("status") && (e.Num("status") >> 63)) line += " !" + Hex32(e.Num("status") & 0xFF);
    if (!e.fault.empty()) line += " fault: " + e.fault;
    lines.push_back(line);
  }
  return lines;
}

// "" when equal, else the first differing line with its index.
inline std::string FirstDifference(const std::vector<std::string>& got,
                                   const std::vector<std::string>& want) {
  size_t n = got.size() < want.size() ? got.size() : want.size();
  for (size_t i = 0; i < n; ++i)
    if (got[i] != want[i])
      return "line " + std::to_string(i) + ": expected [" + want[i] + "] got [" + got[i] + "]";
  if (got.size() == want.size()) return "";
  if (got.size() > want.size()) return "line " + std::to_string(n) + ": unexpected [" + got[n] + "]";
  return "line " + std::to_string(n) + ": missing [" + want[n] + "]";
}

}  // namespace s3test
