// The trace's schema as the scenario language checks it: every op, the
// fields each op may carry and the form of each field's value, as
// docs/trace-schema.md lists them. An expect step that names an op, a field
// or a value the trace never has is refused before anything runs, so a
// misspelt expectation cannot pass by matching nothing.
//
// When an event gains an op or a field, add it here and to the docs; the
// command tests check that every event the built-in scenarios write fits.
#pragma once

#include <string>
#include <vector>

#include "sim/trace/trace.h"

namespace scenario {

enum class ValueForm {
  Number,  // int, hex or bool: a number, TRUE/FALSE
  Status,  // a status: its name (EFI_NOT_FOUND) or a number
  Text,    // any text
  Guid,    // a GUID: by name or in registry form, written as the trace prints it
  OneOf,   // one of a fixed list of words
  Service, // a firmware service's name
};

struct FieldSchema {
  std::string key;
  ValueForm form = ValueForm::Text;
  std::vector<std::string> words;  // OneOf: the words the field takes
};

struct OpSchema {
  std::string op;
  std::vector<FieldSchema> fields;
};

// Every op, in the order the docs list them.
const std::vector<OpSchema>& TraceSchema();
const OpSchema* FindOpSchema(const std::string& op);
// A field of an op, or one every event may carry (fault); NULL when unknown.
const FieldSchema* FindFieldSchema(const OpSchema& op, const std::string& key);

// Two ops carry different fields by the value of one of theirs: a call by
// its service, a handler by its kind. The selecting field ("service",
// "kind"), or NULL for the other ops.
const char* FieldSelector(const std::string& op);
// The fields an event of the op with that selecting value carries besides
// the ones every such event has (a call's world, service, by, edge, status,
// injected, smm_locked, callout, path; a handler's edge, world, kind): a
// call's arguments and results, a handler's by kind. Empty for a service
// that has none or is not modelled.
const std::vector<std::string>& SelectedFields(const std::string& op, const std::string& selected);
// Whether such an event may carry the field.
bool SelectedHasField(const std::string& op, const std::string& selected, const std::string& key);

// Whether an event fits the schema; false with *error naming what does not.
bool EventFitsSchema(const sim::Event& e, std::string* error);

}  // namespace scenario
