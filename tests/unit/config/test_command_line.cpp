// The command line's judgement of its words: help asked, and one warning per word that means
// nothing. What the flags set is checked with parse_argv (tests/unit/hub/test_server_control.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/command_line.h"

namespace {

CommandLineCheck check(std::vector<const char*> words) {
  words.insert(words.begin(), "morvalentix");
  return check_command_line(static_cast<int>(words.size()), words.data());
}

}  // namespace

TEST(CommandLine, HelpAndWordsThatMeanNothing) {
  struct Case {
    std::vector<const char*> words;
    bool help;
    std::vector<std::string> ignored;  // the words the warnings name, in order
  };
  const std::vector<Case> cases = {
      {{}, false, {}},
      {{"-p", "1936"}, false, {}},
      {{"-ps", "4096", "-r", "64"}, false, {}},
      {{"-v", "-V"}, false, {}},
      {{"--help"}, true, {}},
      {{"-h"}, true, {}},
      {{"-?"}, true, {}},
      {{"-p", "1936", "-hp", "1937"}, true, {}},  // the value of a flag is no stray word
      {{"--help", "--port"}, true, {"--port"}},
      {{"--foo"}, false, {"--foo"}},
      {{"-x", "-p", "1936"}, false, {"-x"}},
      {{"-cp", "1936"}, false, {"-cp", "1936"}},  // "c" ends the word, so 1936 is no value
      {{"-p"}, false, {"-p"}},                    // no value follows
      {{"1936", "-p", "1"}, false, {"1936"}},
      {{"config.xml"}, false, {"config.xml"}},
      {{"-"}, false, {"-"}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const char* w : c.words) shown += std::string(w) + " ";
    const CommandLineCheck got = check(c.words);
    EXPECT_EQ(c.help, got.help) << shown;
    ASSERT_EQ(c.ignored.size(), got.warnings.size()) << shown;
    for (size_t i = 0; i < c.ignored.size(); ++i) {
      EXPECT_EQ(0u, got.warnings[i].find("command line: \"" + c.ignored[i] + "\" ignored: "))
          << got.warnings[i];
      EXPECT_NE(std::string::npos, got.warnings[i].find("--help lists the flags"));
    }
  }
}

TEST(CommandLine, UsageListsEveryFlag) {
  const std::string usage = usage_text();
  EXPECT_EQ(0u, usage.find("usage: morvalentix "));
  for (const char* flag : {"  -p PORT ", "  -r N ", "  -s N ", "  -h ", "  -v "})
    EXPECT_NE(std::string::npos, usage.find(flag)) << flag;
}
