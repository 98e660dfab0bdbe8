// The S3-save table check and the CloseTable hand-off: the table is the
// input, in a buffer of exactly its size from the firmware's pool, and the
// ready-to-boot handler validates it, writes its closing value, sends the
// record to SMM and frees it.
//
// Input: a byte of flags (bit 0: a communication buffer is published,
// bit 1: the communication protocol is there, bit 2: the record holds no
// table, bit 3: the signature is made right, bit 4: the boundary marker is
// made right), the table size (16 bits, 0x30 to 8 KiB), then the table.
//
// The table's header places the boundary marker and the closing value at
// 64-bit offsets that the record gives no means to bound (it holds no table
// size): the target keeps both inside the table, reducing the boundary
// offset modulo size - 3 and the closing offset modulo size - 1, and gives
// every table at least the 0x30 bytes of its header. Every other access
// outside the table, the record or the communication buffer is a fault.
#include <cstdint>
#include <cstring>
#include <vector>

#include "diagnostics/assert_stop.h"
#include "framework/config_value.h"
#include "framework/library_hooks.h"
#include "fuzz/fuzz_support.h"
#include "s3/qel_s3_save.h"
#include "uefi/guids.h"

namespace {

constexpr UINTN kPrivateDataToken = 0x27000;
constexpr UINTN kCommBufferToken = 0x27001;

QelS3LibPrivateData gRecord;
uint64_t gCommBuffer = 0;
int gCommunications = 0;

EFI_STATUS EFIAPI Communicate(const EFI_SMM_COMMUNICATION_PROTOCOL*, VOID* Buffer, UINTN* Size) {
  if (Buffer == nullptr || Size == nullptr || *Size != sizeof(S3SaveCommunicateBuffer)) __builtin_trap();
  ++gCommunications;
  return EFI_SUCCESS;
}
EFI_SMM_COMMUNICATION_PROTOCOL gCommunication = {Communicate};

}  // namespace

// The configuration values as the platform has them: the adopted record
// and the communication buffer.
UINT64 ConfigGet64(const EFI_GUID*, UINTN Token) {
  if (Token == kPrivateDataToken) return reinterpret_cast<UINT64>(&gRecord);
  if (Token == kCommBufferToken) return gCommBuffer;
  return 0;
}
UINT64 ConfigGet64InDxe(const EFI_GUID* TokenSpace, UINTN Token) { return ConfigGet64(TokenSpace, Token); }
UINT64 ConfigSet64Value(const EFI_GUID*, UINTN, UINT64 Value) { return Value; }
EFI_STATUS ConfigSet64(const EFI_GUID*, UINTN, UINT64) { return EFI_SUCCESS; }
BOOLEAN AssertStop(UINT32) { return TRUE; }
void DebugPrint(UINT64, const CHAR8*, ...) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FakeFirmware& fw = fuzz::Firmware();
  fuzz::FakeMachine& m = fuzz::Machine();
  static bool once = [&] {
    fw.Bind(true);
    m.msrs[0xC0010058] = 0xE0000001;  // the MMIO configuration window is enabled
    // Adopts the platform's record, as every module after the first does.
    (void)QelS3SaveLibConstructor(nullptr, &fw.system);
    return true;
  }();
  (void)once;
  fuzz::Input in(data, size);
  const uint8_t flags = in.U8();
  size_t table_size = 0x30 + in.U16() % (8192 - 0x30 + 1);
  std::vector<uint8_t> bytes = in.Bytes(table_size);
  bytes.resize(table_size);

  auto* table = static_cast<uint8_t*>(fw.Allocate(table_size, false));
  std::memcpy(table, bytes.data(), table_size);  // table_size >= 0x30
  auto* header = reinterpret_cast<S3SaveTableHeader*>(table);
  header->BoundaryOffset %= table_size - 3;
  header->CloseOffset %= table_size - 1;
  if (flags & 8) header->Signature = S3SaveTableSignature;
  // The marker goes in only where it leaves the two offsets as they are.
  const uint64_t at = header->BoundaryOffset;
  if ((flags & 16) && (at + 4 <= offsetof(S3SaveTableHeader, BoundaryOffset) || at >= sizeof(S3SaveTableHeader))) {
    const uint32_t marker = S3SaveTableBoundary;
    std::memcpy(table + header->BoundaryOffset, &marker, 4);
  }
  auto* comm = static_cast<uint8_t*>(fw.Allocate(sizeof(S3SaveCommunicateBuffer), false));
  gCommBuffer = (flags & 1) ? reinterpret_cast<uint64_t>(comm) : 0;
  fw.dxe_protocols.clear();
  if (flags & 2) fw.AddDxeProtocol(guids::SmmCommunicationProtocol, &gCommunication);
  gRecord = {};
  gRecord.TableAddress = (flags & 4) ? 0 : reinterpret_cast<uint64_t>(table);
  gCommunications = 0;

  QelS3SaveCloseTableCallBack(nullptr, nullptr);

  // Sent, closed and freed together, or none of them.
  const bool freed = fw.live.find(reinterpret_cast<uint64_t>(table)) == fw.live.end();
  if (freed != (gCommunications == 1) || freed != (gRecord.TableClosed == 1)) __builtin_trap();
  if (freed) {
    const auto* b = reinterpret_cast<const S3SaveCommunicateBuffer*>(comm);
    if (b->Header.MessageLength != 16 || b->Command != 1 ||
        b->PrivateData != reinterpret_cast<uint64_t>(&gRecord))
      __builtin_trap();
  }
  fw.Reset();
  return 0;
}
