// The fields of the shared records by the names "expect field" and the
// summary give them ("s3-save.table-closed"), each at its place and its
// offset in the driver's layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace scenario {

struct RecordField {
  const char* name;    // "s3-save.table-closed"
  const char* record;  // the place holding the record: "s3-save-record"
  uint32_t offset;
  uint32_t width;      // bytes
};
const std::vector<RecordField>& RecordFields();
const RecordField* FindRecordField(const std::string& name);

}  // namespace scenario
