// The stubs of the members the firmware does not serve, one per name.
#include "sim/firmware/stubs.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim/firmware/firmware_impl.h"

namespace sim {
namespace {

std::string gStubNames[kUnexpectedStubCount];
size_t gStubUsed = 0;

// Each name's stub, for the lookups every platform's set-up makes.
std::unordered_map<std::string, size_t>& StubByName() {
  static auto* by_name = new std::unordered_map<std::string, size_t>();
  return *by_name;
}

// A stub stands for members of every signature: the call-type check of the
// undefined-behaviour sanitizer does not apply to it.
template <size_t N>
SMMRESET_NO_CALL_TYPE_CHECK UINTN EFIAPI Stub() {
  return gFirmware ? gFirmware->Unexpected(gStubNames[N].c_str()) : EFI_UNSUPPORTED;
}
template <size_t... I>
std::vector<void*> MakeStubs(std::index_sequence<I...>) {
  return {reinterpret_cast<void*>(&Stub<I>)...};
}
const std::vector<void*>& Stubs() {
  static const std::vector<void*> stubs = MakeStubs(std::make_index_sequence<kUnexpectedStubCount>());
  return stubs;
}

}  // namespace

void* UnexpectedStub(const char* service) {
  auto known = StubByName().find(service);
  if (known != StubByName().end()) return Stubs()[known->second];
  if (gStubUsed == kUnexpectedStubCount) {
    std::fprintf(stderr,
                 "smmreset-sim: no stub left for the unexpected service %s: the firmware has %zu stubs "
                 "(kUnexpectedStubCount in sim/firmware/stubs.h) and every one names another service\n",
                 service, kUnexpectedStubCount);
    std::abort();
  }
  gStubNames[gStubUsed] = service;
  StubByName().emplace(service, gStubUsed);
  return Stubs()[gStubUsed++];
}

void FillUnexpected(void** slots, size_t count, const char* prefix) {
  for (size_t i = 0; i < count; ++i)
    slots[i] = UnexpectedStub((std::string(prefix) + "[" + std::to_string(i) + "]").c_str());
}

}  // namespace sim
