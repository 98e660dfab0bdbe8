// Validation of the S3-save table before it is closed and handed to SMM.
#include "diagnostics/assert_stop.h"
#include "diagnostics/debug_print.h"
#include "s3/qel_s3_save.h"

namespace {

constexpr UINT32 AssertTableSignature = 0x00090672;
constexpr UINT32 AssertTableBoundary = 0x00090677;
constexpr UINT32 TableSound = 0;
constexpr UINT32 TableUnsound = 7;

}  // namespace

// The boundary marker is looked at only when the signature holds.
UINT32 QelS3TableCheck(void) {
  UINTN Table = static_cast<UINTN>(mQelS3LibPrivateData->TableAddress);
  const auto* Header = reinterpret_cast<const S3SaveTableHeader*>(Table);
  if (Header->Signature != S3SaveTableSignature) {
    (void)AssertStop(AssertTableSignature);
    DebugPrint(DebugLevelS3Save, "QelS3Lib table Signature check fail\n");
    return TableUnsound;
  }
  const auto* Boundary = reinterpret_cast<const S3SaveUnalignedUint32*>(Table + Header->BoundaryOffset);
  if (*Boundary != S3SaveTableBoundary) {
    (void)AssertStop(AssertTableBoundary);
    DebugPrint(DebugLevelS3Save, "QelS3Lib table boundary check fail\n");
    return TableUnsound;
  }
  return TableSound;
}
