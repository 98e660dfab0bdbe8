// The modules outside the driver that share the S3-save table: the one that
// fills it and the SMM handler it is sent to at ready-to-boot.
#include "sim/firmware/outside_s3_save.h"

#include <cstddef>
#include <cstring>

#include "uefi/guids.h"

namespace sim {

namespace {

constexpr size_t CommHeaderSize = sizeof(EFI_SMM_COMMUNICATE_HEADER);
// Where each field of the message ends, counted from the end of the header:
// a shorter message carries only the fields before.
constexpr size_t CommandEnd = offsetof(S3SaveCommunicateBuffer, Reserved) - CommHeaderSize;
constexpr size_t ReservedEnd = offsetof(S3SaveCommunicateBuffer, PrivateData) - CommHeaderSize;
constexpr size_t PrivateDataEnd = sizeof(S3SaveCommunicateBuffer) - CommHeaderSize;

// Drops a value that would not fit completely, so option offsets beyond the table leave it
// unchanged. An 8-byte value at 0x28 needs a table of at least 0x30 bytes.
template <typename T>
void Put(std::vector<uint8_t>& bytes, uint64_t offset, T value) {
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

}  // namespace

FirmwareOptions FirmwareOptionsFor(const OutsideS3SaveOptions& options, FirmwareOptions base) {
  base.smm_communication = options.communication_protocol;
  return base;
}

OutsideS3Save::OutsideS3Save(Firmware& firmware, const OutsideS3SaveOptions& options)
    : firmware_(firmware), options_(options) {}

void OutsideS3Save::InstallBeforeLoad() {
  if (options_.comm_buffer && buffer_ == 0) {
    void* buffer = firmware_.PlatformAllocatePool(EfiRuntimeServicesData, sizeof(S3SaveCommunicateBuffer));
    if (buffer) {
      // Left as the pool hands it over (a pattern): CloseTable must clear
      // what it does not write.
      buffer_ = reinterpret_cast<uint64_t>(buffer);
      firmware_.PlatformSetPcd64(guids::S3SaveTokenSpace, S3SaveCommBufferAddressToken, buffer_);
    }
  }
  if (options_.handler) {
    firmware_.RegisterCommunicateHandler(guids::S3SaveCommunication, [this](void* data, UINTN* size) {
      // The firmware hands over the message after its 24-byte header.
      const uint8_t* start = static_cast<const uint8_t*>(data) - CommHeaderSize;
      S3SaveMessage m;
      std::memcpy(&m.guid, start, sizeof(m.guid));
      std::memcpy(&m.message_length, start + offsetof(EFI_SMM_COMMUNICATE_HEADER, MessageLength), 8);
      uint64_t length = size ? *size : m.message_length;
      if (length >= CommandEnd) std::memcpy(&m.command, start + offsetof(S3SaveCommunicateBuffer, Command), 4);
      if (length >= ReservedEnd) std::memcpy(&m.reserved, start + offsetof(S3SaveCommunicateBuffer, Reserved), 4);
      if (length >= PrivateDataEnd)
        std::memcpy(&m.record, start + offsetof(S3SaveCommunicateBuffer, PrivateData), 8);
      m.bytes.assign(start, start + CommHeaderSize + (length < PrivateDataEnd ? length : PrivateDataEnd));
      m.table_closing = ClosingValue();  // the table is still there while SMM handles the message
      received_.push_back(std::move(m));
      return EFI_SUCCESS;
    });
  }
}

uint64_t OutsideS3Save::RecordAddress() const {
  return firmware_.GetPcd64(guids::S3SaveTokenSpace, S3SavePrivateDataAddressToken);
}

bool OutsideS3Save::FillTable() {
  if (!options_.fill_table) return false;
  uint64_t record = RecordAddress();
  if (record == 0) return false;
  std::vector<uint8_t> bytes(options_.table_size, 0);
  Put<uint32_t>(bytes, offsetof(S3SaveTableHeader, Signature), options_.signature);
  Put<uint64_t>(bytes, offsetof(S3SaveTableHeader, BoundaryOffset), options_.boundary_offset);
  Put<uint64_t>(bytes, offsetof(S3SaveTableHeader, CloseOffset), options_.close_offset);
  Put<uint32_t>(bytes, options_.boundary_offset, options_.boundary);
  if (table_ == 0 && AllocateTable() == 0) return false;
  std::memcpy(reinterpret_cast<void*>(table_), bytes.data(), bytes.size());
  image_ = bytes;
  // The filling module sets the table address in the shared record.
  std::memcpy(reinterpret_cast<void*>(record + offsetof(QelS3LibPrivateData, TableAddress)), &table_, sizeof(table_));
  return true;
}

// Allocates at most one table: once it exists, later calls return it and in_smram has no effect.
// The shared record is not changed here, so the table stays unannounced until FillTable stores its
// address.
uint64_t OutsideS3Save::AllocateTable(bool in_smram) {
  if (table_ != 0) return table_;
  void* table = in_smram ? firmware_.PlatformAllocateSmram(options_.table_size)
                         : firmware_.PlatformAllocatePool(EfiBootServicesData, options_.table_size);
  table_ = reinterpret_cast<uint64_t>(table);
  return table_;
}

uint16_t OutsideS3Save::ClosingValue() const {
  // A table this model did not fill (a module of the volume did) is the one
  // the shared record names.
  uint64_t table = table_;
  uint64_t record = RecordAddress();
  if (table == 0 && record != 0) {
    std::memcpy(&table, reinterpret_cast<const void*>(record + offsetof(QelS3LibPrivateData, TableAddress)), sizeof(table));
    if (!firmware_.IsLiveAllocation(table, options_.table_size)) table = 0;
  }
  uint16_t v = 0;
  if (table != 0 && options_.close_offset + 2 <= options_.table_size)
    std::memcpy(&v, reinterpret_cast<const void*>(table + options_.close_offset), 2);
  return v;
}

}  // namespace sim
