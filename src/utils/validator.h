// A small rule-based record validator: rules written as tag lists
// ("required,min=3,max=32"), checked per field in declaration order, the
// first failing rule of each field reported, custom rules per instance.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vopa::utils {

using FieldValue = std::variant<std::string, int64_t>;

// One field of a parameter record, as the record declares it.
struct Field {
  std::string name;
  FieldValue value;
  std::string rules;
};

struct FieldError {
  std::string record;  // e.g. DeleteMappingParams
  std::string field;   // e.g. VolumeName
  std::string tag;     // e.g. required, min, volumename
  std::string param;   // e.g. "3" for min=3, empty otherwise
};

// Either a list of field failures or a failure of the validation itself.
struct ValidationError {
  std::vector<FieldError> fields;
  std::string other;

  // The validator's own text: one line per field failure,
  // "Key: 'R.F' Error:Field validation for 'F' failed on the 'T' tag".
  std::string text() const;
};

class Validator {
 public:
  using Rule = std::function<bool(const FieldValue&)>;

  void RegisterValidation(const std::string& tag, Rule rule) { custom_[tag] = std::move(rule); }
  std::optional<ValidationError> Struct(const std::string& record, const std::vector<Field>& fields) const;

 private:
  std::map<std::string, Rule> custom_;
};

using MessageFunc = std::function<std::string(const FieldError&)>;

// Empty without an error; the field messages joined by "; "; or the error's
// own text when it is not a list of field failures.
std::string FormatValidationError(const std::optional<ValidationError>& err, const MessageFunc& message);

// The message convention every command module shares for the common tags;
// `own` maps the module's own tags to their message, a format with one {} for the field.
std::string CommonErrorMessage(const FieldError& fe, const std::map<std::string, std::string>& own);

// Length in characters (UTF-8 code points).
size_t CharCount(const std::string& s);

}  // namespace vopa::utils
