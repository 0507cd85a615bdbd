/*
 * Checks the fields of a record against rules written as text and turns the failures into
 * messages. Struct parses each field's rule string with parseRules, runs the rules from left to
 * right and collects at most one failure per field. A mistake in the rules themselves, such as an
 * unknown tag, goes into `other` and ends the run at once. FormatValidationError then joins the
 * failures, using a message function such as one built on CommonErrorMessage.
 */
#include "utils/validator.h"

#include <fmt/format.h>

#include <charconv>
#include <sstream>

namespace vopa::utils {
namespace {

struct ParsedRule {
  std::string tag;
  std::string param;
};

std::vector<ParsedRule> parseRules(const std::string& rules) {
  std::vector<ParsedRule> out;
  std::stringstream ss(rules);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (item.empty()) continue;
    // The split is at the first '=', so a parameter may contain another one. It cannot contain a
    // comma, which has already ended the item.
    auto eq = item.find('=');
    if (eq == std::string::npos)
      out.push_back({item, ""});
    else
      out.push_back({item.substr(0, eq), item.substr(eq + 1)});
  }
  return out;
}

// Zero means an empty string or the number 0, so "required" refuses an integer field that is 0.
bool isZero(const FieldValue& v) {
  if (auto s = std::get_if<std::string>(&v)) return s->empty();
  return std::get<int64_t>(v) == 0;
}

std::optional<double> parseNumber(const std::string& p) {
  try {
    size_t used = 0;
    double d = std::stod(p, &used);
    // std::stod stops at the first character it cannot use: "3x" gives used = 1 of 2 and is
    // refused. Text without a number, or one out of range, makes it throw and ends in the catch
    // below.
    if (used != p.size()) return std::nullopt;
    return d;
  } catch (...) {
    return std::nullopt;
  }
}

// Strings compare by length in characters, numbers by value.
double measure(const FieldValue& v) {
  if (auto s = std::get_if<std::string>(&v)) return static_cast<double>(CharCount(*s));
  return static_cast<double>(std::get<int64_t>(v));
}

std::string asText(const FieldValue& v) {
  if (auto s = std::get_if<std::string>(&v)) return *s;
  return std::to_string(std::get<int64_t>(v));
}

}  // namespace

// Counts the bytes that are not continuation bytes (10xxxxxx). A text of two Chinese characters
// has six bytes and counts 2, so it fails min=3.
size_t CharCount(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string ValidationError::text() const {
  if (fields.empty()) return other;
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    if (i) out += '\n';
    out += fmt::format("Key: '{}.{}' Error:Field validation for '{}' failed on the '{}' tag", f.record, f.field,
                       f.field, f.tag);
  }
  return out;
}

std::optional<ValidationError> Validator::Struct(const std::string& record, const std::vector<Field>& fields) const {
  ValidationError err;
  for (const auto& field : fields) {
    for (const auto& rule : parseRules(field.rules)) {
      bool ok = true;
      if (rule.tag == "omitempty") {
        // Leaves out the rules to the right of this one: "omitempty,min=3" accepts an empty string
        // but still refuses "ab".
        if (isZero(field.value)) break;
        continue;
      } else if (rule.tag == "required") {
        ok = !isZero(field.value);
      } else if (rule.tag == "min" || rule.tag == "max" || rule.tag == "gt" || rule.tag == "lt") {
        auto bound = parseNumber(rule.param);
        if (!bound) {
          err.other = fmt::format("bad parameter '{}' for rule '{}' on field '{}'", rule.param, rule.tag, field.name);
          return err;
        }
        double m = measure(field.value);
        if (rule.tag == "min") ok = m >= *bound;
        if (rule.tag == "max") ok = m <= *bound;
        if (rule.tag == "gt") ok = m > *bound;
        if (rule.tag == "lt") ok = m < *bound;
      } else if (rule.tag == "oneof") {
        // Choices are separated by blanks, as in "oneof=1 2 3", and an integer is compared as its
        // decimal text. An empty string matches none, since >> yields no empty word.
        ok = false;
        std::stringstream ss(rule.param);
        std::string choice;
        const std::string v = asText(field.value);
        while (ss >> choice)
          if (choice == v) ok = true;
      } else if (auto it = custom_.find(rule.tag); it != custom_.end()) {
        // Reached only for tags not handled above; a custom rule registered as "min" would not be
        // called.
        ok = it->second(field.value);
      } else {
        err.other = fmt::format("undefined validation function '{}' on field '{}'", rule.tag, field.name);
        return err;
      }
      if (!ok) {
        err.fields.push_back({record, field.name, rule.tag, rule.param});
        // The next field is still checked, so one run can report several fields.
        break;
      }
    }
  }
  if (err.fields.empty()) return std::nullopt;
  return err;
}

std::string FormatValidationError(const std::optional<ValidationError>& err, const MessageFunc& message) {
  if (!err) return "";
  if (err->fields.empty()) return err->other;
  std::string out;
  for (size_t i = 0; i < err->fields.size(); ++i) {
    if (i) out += "; ";
    out += message(err->fields[i]);
  }
  return out;
}

std::string CommonErrorMessage(const FieldError& fe, const std::map<std::string, std::string>& own) {
  if (fe.tag == "required") return fmt::format("{}: 该字段为必填项", fe.field);
  if (fe.tag == "min") return fmt::format("{}: 长度不能小于{}", fe.field, fe.param);
  if (fe.tag == "max") return fmt::format("{}: 长度不能大于{}", fe.field, fe.param);
  // The common tags are answered first, so an entry in `own` for required, min or max has no
  // effect. The format comes from the map at run time, and fmt throws if it is malformed.
  if (auto it = own.find(fe.tag); it != own.end()) return fmt::format(fmt::runtime(it->second), fe.field);
  return fmt::format("{}: 验证失败（{}）", fe.field, fe.tag);
}

}  // namespace vopa::utils
