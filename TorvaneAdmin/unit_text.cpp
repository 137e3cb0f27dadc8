#include "TorvaneAdmin/unit_text.h"

#include <sstream>

namespace {

bool HasControlCharacter(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A free-text value (Description): only specifiers need escaping.
std::string EscapeSpecifiers(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace

bool QuoteUnitWord(const std::string& word, std::string* quoted) {
  if (HasControlCharacter(word)) return false;
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '%' || c == '$') {
      out += c;
      out += c;
    } else {
      out += c;
    }
  }
  out += '"';
  *quoted = std::move(out);
  return true;
}

bool RenderServiceUnit(const ServiceDefinition& service, std::string* unit, std::string* why) {
  std::string program;
  if (!QuoteUnitWord(service.program_path, &program) || HasControlCharacter(service.display_name)) {
    *why = "the program path or display name holds a character a unit file cannot hold";
    return false;
  }
  std::istringstream in(service.shipped_unit);
  std::string out;
  bool exec_found = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("ExecStart=")) {
      // The shipped program is the first word; its arguments stay.
      const std::string value = line.substr(10);
      const size_t blank = value.find(' ');
      line = "ExecStart=" + program + (blank == std::string::npos ? "" : value.substr(blank));
      exec_found = true;
    } else if (line.starts_with("Description=")) {
      line = "Description=" + EscapeSpecifiers(service.display_name);
    }
    out += line;
    out += '\n';
  }
  if (!exec_found) {
    *why = "the shipped unit has no ExecStart line";
    return false;
  }
  *unit = std::move(out);
  return true;
}
