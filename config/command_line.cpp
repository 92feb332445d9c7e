/*
 * Keeps one table of flag letters and uses it three ways: apply_command_word passes one word's
 * letters to the RTMPConfig setters, check_command_line walks every word to find a help request
 * and words that mean nothing, and usage_text prints the table. Each letter in a word that takes a
 * value reads the same next word. The caller steps through argv itself, so a value word is also
 * handed to apply_command_word, which ignores it because it is no flag.
 */
#include "config/command_line.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/rtmp_config.h"
#include "config/settings_help.h"

namespace {

struct CommandFlag {
  char letter;
  const char* value;  // the name of the value word it reads; null: none
  void (*set)(int);   // stores the value; null for a flag that sets nothing
  const char* meaning;
};

// The number is cut to 16 bits before the setter sees it: 70000 becomes 4464. A 0 then becomes the
// default port under the setter's rule.
void set_port(int v) { RTMPConfig::set_rtmpport(static_cast<uint16_t>(static_cast<int16_t>(v))); }
void set_shrink(int v) { RTMPConfig::set_shrinksize(v); }
void set_chunk(int v) { RTMPConfig::set_outchunksize(v); }

// Rows with a null meaning are aliases and are left out of the usage text.
constexpr CommandFlag kFlags[] = {
    {'p', "PORT", set_port, "RTMP port, as <rtmp><port> (1935); 0 is 1935"},
    {'r', "N", set_shrink,
     "send-queue length from which media for a slow peer is dropped, as <rtmp><shrinkesize> (512)"},
    {'s', "N", set_chunk, "outgoing RTMP chunk size, as <rtmp><chunksize> (60000); below 128 is 128"},
    {'h', nullptr, nullptr, "this text, then exit (also -? and --help)"},
    {'?', nullptr, nullptr, nullptr},
    {'v', nullptr, nullptr, "accepted, no effect (also -V)"},
    {'V', nullptr, nullptr, nullptr},
};

// Linear scan; null for a letter not in the table, which callers treat as the end of the known
// part of a word.
const CommandFlag* flag_of(char letter) {
  for (const CommandFlag& f : kFlags)
    if (f.letter == letter) return &f;
  return nullptr;
}

bool is_help_letter(char c) { return c == 'h' || c == '?'; }

// Whether argv[index] is a flag word (not "-" alone: that is a word like any other).
bool is_flag_word(const char* word) { return word != nullptr && word[0] == '-' && word[1] != 0; }

// Whether the flag word reads the word after it (a letter with a value before any unknown one).
bool takes_value(const char* word) {
  if (std::strcmp(word, "--help") == 0) return false;
  // Letters are read in order up to the first unknown one. "-vp" reads a value because of p; "-xp"
  // does not, since x stops the scan.
  for (const char* c = word + 1; *c; ++c) {
    const CommandFlag* f = flag_of(*c);
    if (f == nullptr) return false;
    if (f->value != nullptr) return true;
  }
  return false;
}

}  // namespace

void apply_command_word(int argc, int index, const char* const* argv) {
  if (index < 0 || index >= argc || !is_flag_word(argv[index])) return;
  const char* word = argv[index];
  const bool has_value = index + 1 < argc && argv[index + 1] != nullptr;
  for (const char* c = word + 1; *c; ++c) {
    const CommandFlag* f = flag_of(*c);
    // Letters before the unknown one have already been applied.
    if (f == nullptr) return;  // an unknown letter ends the word
    // Wide enough for any digits a user types; the setters then cut it as the flag says.
    if (f->set != nullptr && has_value)
      f->set(static_cast<int>(std::strtoll(argv[index + 1], nullptr, 10)));
  }
}

CommandLineCheck check_command_line(int argc, const char* const* argv) {
  CommandLineCheck out;
  const auto warn = [&](const char* word, const char* why) {
    out.warnings.push_back(std::string("command line: \"") + word + "\" ignored: " + why +
                           " (--help lists the flags)");
  };
  // The word after a flag that takes a value is skipped unjudged, even one that looks like a flag,
  // as in "-p -5".
  bool value_next = false;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    const char* word = argv[i];
    if (value_next) {
      value_next = false;
      continue;
    }
    if (std::strcmp(word, "--help") == 0) {
      out.help = true;
      continue;
    }
    if (!is_flag_word(word)) {
      warn(word, "neither a flag nor the value of one");
      continue;
    }
    bool known = true;
    // A help letter before an unknown one still asks for help: "-hx" sets help and warns about the
    // word.
    for (const char* c = word + 1; *c && known; ++c) {
      known = flag_of(*c) != nullptr;
      if (known && is_help_letter(*c)) out.help = true;
    }
    if (!known) {
      warn(word, "unknown flag");
      continue;
    }
    if (takes_value(word)) {
      if (i + 1 >= argc || argv[i + 1] == nullptr)
        warn(word, "no value follows it");
      else
        value_next = true;
    }
  }
  return out;
}

std::string usage_text() {
  std::string out =
      "usage: morvalentix [-p PORT] [-r N] [-s N] [-h | --help]\n"
      "Runs the server in the foreground. Settings come from config.xml in the working directory\n"
      "(optional; a value there wins over the command line). Letters combine, each with a value\n"
      "reading the next word: -ps 4096 sets the port and the chunk size.\n";
  for (const CommandFlag& f : kFlags) {
    if (f.meaning == nullptr) continue;
    std::string head = std::string("  -") + f.letter;
    if (f.value != nullptr) head += std::string(" ") + f.value;
    // Pads the head to at least 11 columns, and always at least one space: "  -p PORT" gets two
    // spaces.
    head.resize(std::max<size_t>(head.size() + 1, 11), ' ');
    out += head + f.meaning + "\n";
  }
  out += "\nSettings: config.xml in the working directory, every element optional, in <config>:\n\n";
  return out + settings_help_table();
}
