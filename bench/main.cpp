// The benchmark program's entry: records the processor facts that the
// memory copy and zero figures depend on in the run's context (printed above
// the results and kept in the JSON), then runs the benchmarks.
//
// Family and model come from CPUID leaf 1; fast short REP MOVSB (FSRM) and
// enhanced REP MOVSB/STOSB (ERMS) from leaf 7. The CPUs the run may use are
// its affinity mask, so a pinned run says where it was pinned.
#include <benchmark/benchmark.h>
#include <cpuid.h>
#include <sched.h>

#include <cstdio>
#include <string>

namespace {

std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%02X", value);
  return text;
}

void AddProcessorFacts() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    unsigned family = (eax >> 8) & 0xF;
    unsigned model = (eax >> 4) & 0xF;
    if (family == 0xF) family += (eax >> 20) & 0xFF;
    if (family == 0x6 || family >= 0xF) model |= ((eax >> 16) & 0xF) << 4;
    benchmark::AddCustomContext("cpu family", Hex(family));
    benchmark::AddCustomContext("cpu model", Hex(model));
  }
  bool erms = false, fsrm = false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
    erms = (ebx >> 9) & 1;
    fsrm = (edx >> 4) & 1;
  }
  benchmark::AddCustomContext("cpuid ERMS", erms ? "yes" : "no");
  benchmark::AddCustomContext("cpuid FSRM", fsrm ? "yes" : "no");

  cpu_set_t set;
  std::string cpus;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
      if (CPU_ISSET(cpu, &set)) cpus += (cpus.empty() ? "" : ",") + std::to_string(cpu);
    }
  }
  benchmark::AddCustomContext("cpus allowed", cpus.empty() ? "?" : cpus);
}

}  // namespace

int main(int argc, char** argv) {
  AddProcessorFacts();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
