// Models of the modules outside the driver that take part in the S3-save
// hand-off: the module that fills the S3-save table and sets its address in
// the shared record, the module that provides the 40-byte communication
// buffer and publishes S3SaveCommBufferAddress, and the SMM handler that
// receives command 1. Each piece can be made faulty for failure tests.
//
//   sim::OutsideS3Save s3(p.firmware);
//   s3.InstallBeforeLoad();      // buffer + handler
//   p.Load();
//   s3.FillTable();              // after the driver published the record
//   p.Phase(sim::Phase::ReadyToBoot);
#pragma once

#include <cstdint>
#include <vector>

#include "framework/config_value.h"
#include "s3/qel_s3_save.h"
#include "sim/firmware/firmware.h"

namespace sim {


struct OutsideS3SaveOptions {
  // The table-filling module.
  bool fill_table = true;                      // false: the record's table address stays 0
  uint32_t signature = S3SaveTableSignature;   // anything else: a table with a wrong signature
  uint32_t boundary = S3SaveTableBoundary;     // anything else: a wrong boundary marker
  uint64_t boundary_offset = 0x40;             // header field at 0x20
  uint64_t close_offset = 0x48;                // header field at 0x28
  uint64_t table_size = 0x60;
  // The communication-buffer module: false leaves S3SaveCommBufferAddress 0.
  bool comm_buffer = true;
  // The SMM handler of the S3-save GUID.
  bool handler = true;
  // The platform's EFI_SMM_COMMUNICATION_PROTOCOL; false leaves it absent.
  // It is a firmware option: pass the options through FirmwareOptionsFor.
  bool communication_protocol = true;
};

// `base` with the firmware part of `options` applied.
FirmwareOptions FirmwareOptionsFor(const OutsideS3SaveOptions& options, FirmwareOptions base = {});

// One message the SMM handler received, decoded from the 40 bytes.
struct S3SaveMessage {
  EFI_GUID guid{};
  uint64_t message_length = 0;
  uint32_t command = 0;
  uint32_t reserved = 0;
  uint64_t record = 0;
  std::vector<uint8_t> bytes;  // the whole buffer, 24 + MessageLength bytes
  uint16_t table_closing = 0;  // the table's closing value when the message arrived
};

class OutsideS3Save {
 public:
  explicit OutsideS3Save(Firmware& firmware, const OutsideS3SaveOptions& options = {});
  OutsideS3Save(const OutsideS3Save&) = delete;
  OutsideS3Save& operator=(const OutsideS3Save&) = delete;

  // Provides the communication buffer (published in S3SaveCommBufferAddress)
  // and registers the command-1 handler, as the options say.
  void InstallBeforeLoad();
  // Allocates and fills a table in boot-services memory and writes its
  // address at offset 8 of the published record. False (nothing done) when
  // fill_table is off or no record is published yet.
  bool FillTable();
  // Allocates the table now (its contents are written by FillTable), so a
  // test may place SMRAM descriptors around it before the driver loads.
  // `in_smram` takes it from the SMM pool instead of boot services.
  uint64_t AllocateTable(bool in_smram = false);

  uint64_t RecordAddress() const;  // S3SavePrivateDataAddress now
  uint64_t TableAddress() const { return table_; }
  uint64_t BufferAddress() const { return buffer_; }
  const OutsideS3SaveOptions& Options() const { return options_; }
  // The 16-bit value at the closing offset of the table (read while the table is live):
  // the table this model filled, else the one the shared record names.
  uint16_t ClosingValue() const;
  // A copy of the table's bytes as FillTable wrote them.
  const std::vector<uint8_t>& TableImage() const { return image_; }
  const std::vector<S3SaveMessage>& Received() const { return received_; }

 private:
  Firmware& firmware_;
  OutsideS3SaveOptions options_;
  uint64_t table_ = 0;
  uint64_t buffer_ = 0;
  std::vector<uint8_t> image_;
  std::vector<S3SaveMessage> received_;
};

}  // namespace sim
