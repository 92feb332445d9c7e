#pragma once
// The command line: its flags as one table, from which the words are applied to the settings,
// judged (help asked, words that mean nothing) and listed in the usage text. Letters combine in
// one word, and each letter that takes a value reads the word after it: "-ps 4096" sets the RTMP
// port and the chunk size from the same word. "config.xml" read later wins over all of them.
#include <string>
#include <vector>

// Applies the flag letters of argv[index] to the settings; a word that is no flag, and the rest
// of a word from an unknown letter on, change nothing. The index is never moved: a value word is
// handed in on its own turn, and is no flag.
void apply_command_word(int argc, int index, const char* const* argv);

// What the words ask beyond the settings.
struct CommandLineCheck {
  bool help = false;  // "--help", "-h" or "-?": print usage_text() and exit
  // One warning line per word that means nothing here: an unknown flag, a flag that lacks its
  // value, a word that is no value of a flag.
  std::vector<std::string> warnings;
};
CommandLineCheck check_command_line(int argc, const char* const* argv);

// The usage: the synopsis and every flag with its meaning.
std::string usage_text();
