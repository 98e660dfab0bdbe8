// The shared records' fields by name, placed by the driver's layouts.
#include "tools/scenario/record_fields.h"

#include <cstddef>

#include "s3/boot_script_layout.h"
#include "s3/qel_s3_save.h"

namespace scenario {

namespace {

template <typename Record, typename Member>
constexpr RecordField Field(const char* name, const char* place, uint32_t offset, Member Record::*) {
  return {name, place, offset, sizeof(Member)};
}

}  // namespace

const std::vector<RecordField>& RecordFields() {
#define SMMRESET_FIELD(name, place, Record, Member) \
  Field(name, place, offsetof(Record, Member), &Record::Member)
#define SMMRESET_BOOT_SCRIPT_FIELDS(prefix, place)                                                   \
  SMMRESET_FIELD(prefix ".table", place, BOOT_SCRIPT_PRIVATE_DATA, TableAddress),                    \
      SMMRESET_FIELD(prefix ".length", place, BOOT_SCRIPT_PRIVATE_DATA, TableLength),                \
      SMMRESET_FIELD(prefix ".pages", place, BOOT_SCRIPT_PRIVATE_DATA, TablePages),                  \
      SMMRESET_FIELD(prefix ".in-smm", place, BOOT_SCRIPT_PRIVATE_DATA, InSmm),                      \
      SMMRESET_FIELD(prefix ".at-runtime", place, BOOT_SCRIPT_PRIVATE_DATA, AtRuntime),              \
      SMMRESET_FIELD(prefix ".boot-time-length", place, BOOT_SCRIPT_PRIVATE_DATA, BootTimeLength),   \
      SMMRESET_FIELD(prefix ".smm-locked", place, BOOT_SCRIPT_PRIVATE_DATA, SmmLocked),              \
      SMMRESET_FIELD(prefix ".saving", place, BOOT_SCRIPT_PRIVATE_DATA, Saving)
  static const std::vector<RecordField> fields = {
      SMMRESET_FIELD("s3-save.boot-script-locked", "s3-save-record", QelS3LibPrivateData, BootScriptLocked),
      SMMRESET_FIELD("s3-save.table-closed", "s3-save-record", QelS3LibPrivateData, TableClosed),
      SMMRESET_FIELD("s3-save.table", "s3-save-record", QelS3LibPrivateData, TableAddress),
      SMMRESET_BOOT_SCRIPT_FIELDS("boot-script", "boot-script-record"),
      SMMRESET_BOOT_SCRIPT_FIELDS("boot-script-smm", "boot-script-smm-record"),
  };
#undef SMMRESET_BOOT_SCRIPT_FIELDS
#undef SMMRESET_FIELD
  return fields;
}

const RecordField* FindRecordField(const std::string& name) {
  for (const RecordField& f : RecordFields())
    if (name == f.name) return &f;
  return nullptr;
}

}  // namespace scenario
