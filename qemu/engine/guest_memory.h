// Guest RAM as a shared memory file that QEMU's memory backend and this
// process both map: the host maps each window the address map uses at its
// guest-physical address (file offset = address), so a host pointer into
// the simulator's fixed places is the guest's pointer to the same byte.
#pragma once

#include <cstdint>
#include <string>

namespace qemu {

class GuestMemory {
 public:
  GuestMemory() = default;
  ~GuestMemory();
  GuestMemory(const GuestMemory&) = delete;
  GuestMemory& operator=(const GuestMemory&) = delete;

  // Creates the file (GuestRamSize bytes, under /dev/shm) and maps the
  // mailbox. False with *error set when it cannot.
  bool Create(std::string* error);
  // The path QEMU's memory backend opens.
  const std::string& Path() const { return path_; }
  // Removes the file's name once QEMU has it open: nothing is left behind
  // however the run ends.
  void Unlink();

  // Moves every anonymous mapping of this process that lies in guest RAM
  // (the fixed places: firmware records, driver stack, arenas, image
  // copies) onto the file: its bytes are copied into the file, then the
  // file is mapped over it with the same protection, except that nothing
  // stays executable on the host (a host call into guest code must fault,
  // to be run by the guest). Mappings already on the file are left alone.
  bool ShareFixedPlaces(std::string* error);

  // The mailbox page (guest_layout.h), mapped on the host.
  volatile uint8_t* Mailbox() const { return mailbox_; }

 private:
  std::string path_;
  int fd_ = -1;
  volatile uint8_t* mailbox_ = nullptr;
};

}  // namespace qemu
