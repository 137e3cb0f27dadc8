// The settings sheets' records: which keys of which file a sheet edits, what
// each accepts at entry, the values as the server itself reads them, and the
// save that writes only what the operator changed.
//
// Values are read through the servers' own readers, so the sheet shows what
// the server will use. An entry is checked against the range inside which
// the server takes a value as it stands; anything else is refused at entry
// with a sentence for the operator. On OK only the keys whose value the
// operator changed are written; every other line of the file stays as it
// was, unknown keys included. A file is saved as a synced temporary file
// renamed over the old one (owner and mode kept), so a failed save leaves
// the old file whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class SettingKind {
  kNumber,        // a decimal number within low..high (or 0 when zero_ok)
  kText,          // a line of text of low..high bytes (or empty when zero_ok)
  kSecret,        // a text shown hidden and stored scrambled
  kKey,           // a 64-bit key in hexadecimal, shown hidden
  kChoice,        // one of `choices`
  kCheck,         // 1 checked, 0 not
  kCheckInverted  // the key holds 0 when checked, 1 when not
};

struct SettingChoice {
  int64_t value;
  const char* label_key;  // in the page's language section
  const char* label;      // built-in text
};

// One value a sheet edits.
struct SettingField {
  int file;  // index into the sheet's files
  const char* section;
  const char* key;
  SettingKind kind;
  int64_t low = 0;
  int64_t high = 0;
  bool zero_ok = false;
  const char* label_key = "";  // in the page's language section
  const char* label = "";      // built-in text
  std::vector<SettingChoice> choices = {};
  // A second key that takes the same value when this one changes.
  int mirror_file = -1;
  const char* mirror_section = nullptr;
  const char* mirror_key = nullptr;
  // A text the server takes only with this first character.
  char first_char = 0;
  // Shown hidden (keys and passwords that are not scrambled in the file).
  bool hidden = false;
};

struct SettingsPage {
  const char* title_key;  // section "Sheet_All"
  const char* title;
  const char* language_section;
  std::vector<int> fields;  // indexes into the sheet's fields
};

// A sheet: its files (paths), fields and pages, and each field's value as
// loaded, as the text an entry holds ("1"/"0" for check boxes, the stored
// value for choices).
struct SettingsSheet {
  const char* caption_key;  // section "Sheet_All"
  const char* caption;
  std::vector<std::string> files;
  std::vector<SettingField> fields;
  std::vector<SettingsPage> pages;
  std::vector<std::string> loaded;
};

// The serving node's sheet over "Config/server.ini", "Config/rootuser.ini",
// "Config/torvane.ini" (the overlay core's values) and the private network's
// key file "Config/torvanekey.ini" in `home` ("/" at its end).
SettingsSheet LoadNimbSettingsSheet(const std::string& home);
// The authentication server's sheet over "Config/torvaneauth.ini" and its
// key file.
SettingsSheet LoadAuthSettingsSheet(const std::string& home);

// "" when `entry` is acceptable for `field`, else why not.
std::string CheckSettingEntry(const SettingField& field, const std::string& entry);

struct SettingChange {
  int file;
  std::string section;
  std::string key;
  std::string value;  // as stored (a secret scrambled)
};

// The writes that entries make: only fields whose value differs from the one
// loaded. False with the first refused entry's field and reason when an
// entry is not acceptable; nothing is then to be written.
bool CollectSettingChanges(const SettingsSheet& sheet, const std::vector<std::string>& entries,
                           std::vector<SettingChange>* changes, int* refused_field, std::string* why);

// Writes `changes` into the sheet's files, one file after the other. False
// with the reason when a file could not be saved; a file not saved keeps its
// old contents whole.
bool SaveSettingChanges(const SettingsSheet& sheet, const std::vector<SettingChange>& changes, std::string* why);
