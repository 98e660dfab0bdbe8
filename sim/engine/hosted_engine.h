// The hosted engine: each loaded module is a private file copy of the hosted
// driver shared object, opened with RTLD_NOW | RTLD_LOCAL, so every copy has
// globals of its own (the objects are linked with -Bsymbolic and hidden
// visibility, so nothing binds across copies). The temporary file is removed
// as soon as it is open (at exit while a debugger traces the process, which
// reads the copy's symbols from it); the mapping stays until the copy is
// destroyed.
#pragma once

#include <memory>
#include <string>

#include "sim/engine/engine.h"

namespace sim {

// Opens a private file copy of the shared object at `path` with RTLD_NOW |
// RTLD_LOCAL, so every call gives an object with globals of its own (opening
// the same path twice would give the same ones); the copy's file is removed
// as soon as it is open. NULL with *error set.
void* OpenPrivateCopy(const std::string& path, std::string* error);

// The extent of the loaded shared object that holds `address` (from its
// lowest to its highest loaded byte); false when no object holds it.
bool ObjectExtent(const void* address, uint64_t* base, uint64_t* size);

class HostedCopy : public DriverCopy {
 public:
  // Copies request.path, opens the copy, binds it to request.hosted_ops and,
  // when request.settings is set, writes those settings into the copy's
  // table (the object must be the settings variant).
  static std::unique_ptr<HostedCopy> Load(const CopyRequest& request, std::string* error);
  ~HostedCopy() override;

  DriverEntry EntryPoint() const override { return entry_; }
  void* ImageBase() const override { return base_; }
  uint64_t ImageSize() const override { return size_; }
  void* Handle() const { return handle_; }

 private:
  HostedCopy() = default;
  void* handle_ = nullptr;
  DriverEntry entry_ = nullptr;
  void* base_ = nullptr;
  uint64_t size_ = 0;
  Runner* runner_ = nullptr;  // told where the copy's code lies
};

}  // namespace sim
