// Fault injection: the rules that make a service fail, and the names a
// rule can give.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace sim {

// Makes a service fail. `service` is the trace's service string, or
// "allocation" for every allocation service at once (AllocatePool,
// AllocatePages, SmmAllocatePool, SmmAllocatePages share one counter under
// that name). Calls are counted from 1, per service, driver calls only.
struct FaultRule {
  std::string service;
  uint64_t nth = 1;
  bool persistent = false;  // false: only call nth; true: nth and every later one
  EFI_STATUS status = EFI_OUT_OF_RESOURCES;
};

// The services a fault rule can fail, by name, and "allocation" (every
// allocation service counted together).
const std::vector<std::string>& InjectableServices();

class FaultPlan {
 public:
  void FailOnce(const std::string& service, uint64_t nth, EFI_STATUS status);
  void FailFrom(const std::string& service, uint64_t nth, EFI_STATUS status);
  void Add(const FaultRule& rule) { rules_.push_back(rule); }
  void Clear() { rules_.clear(); }
  // True when call number `nth` of `service` is to fail; sets *status.
  bool Match(const std::string& service, uint64_t nth, EFI_STATUS* status) const;
  const std::vector<FaultRule>& Rules() const { return rules_; }

 private:
  std::vector<FaultRule> rules_;
};

}  // namespace sim
