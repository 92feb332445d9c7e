#pragma once
// The list of every setting a user can set in config.xml: element, default and meaning, one line
// each. The elements and the defaults come from the rows the loader reads
// (config/settings_table.h); this file adds only what each element means, and a test holds the
// two to the same elements, so a setting cannot be added without its line. `morvalentix --help`
// prints the list, and README.md carries the same lines (a test compares them).
#include <cstddef>
#include <string>

// What one element of config.xml means. `section` and `element` as in the settings rows.
struct SettingHelp {
  const char* section;
  const char* element;
  // The default as a reader should see it, where the row's own value would mislead (a unit
  // other than the member's, several members in one element, an empty text that stands for
  // something); null: the row's value.
  const char* shown_default;
  const char* meaning;
};

extern const SettingHelp kSettingHelp[];
extern const size_t kSettingHelpCount;

// The Markdown table of every setting, in the rows' order: a head line, a rule line, then
// "| `<section><element>` | default | meaning |" per element.
std::string settings_help_table();
