// The list of settings holds exactly the elements the loader reads, each once, with a meaning.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "config/rtmp_config.h"
#include "config/settings_help.h"

namespace {

using Element = std::pair<std::string, std::string>;

// How many rows of the settings table fill each element of the file.
std::map<Element, int> loader_elements() {
  std::map<Element, int> out;
#define MV_COUNT_ROW(type, member, section, element, initial, rule, arg) \
  if (std::strcmp(section, "-") != 0) ++out[Element(section, element)];
  MV_SETTINGS(MV_COUNT_ROW)
#undef MV_COUNT_ROW
  return out;
}

}  // namespace

TEST(SettingsHelp, EveryElementTheLoaderReadsOnceWithItsMeaning) {
  const std::map<Element, int> rows = loader_elements();
  std::map<Element, int> helped;
  for (size_t i = 0; i < kSettingHelpCount; ++i) {
    const SettingHelp& h = kSettingHelp[i];
    const Element e(h.section, h.element);
    ++helped[e];
    ASSERT_TRUE(rows.count(e)) << "no setting row reads <" << h.section << "><" << h.element << ">";
    EXPECT_NE(std::string(h.meaning), "") << h.element;
    // A line of a Markdown table: no cell separator inside.
    EXPECT_EQ(std::string(h.meaning).find('|'), std::string::npos) << h.element;
    // Several members in one element have no one value of their own to show.
    if (rows.at(e) > 1) {
      EXPECT_NE(h.shown_default, nullptr) << h.element;
    }
  }
  for (const auto& [e, n] : rows)
    EXPECT_EQ(helped[e], 1) << "<" << e.first << "><" << e.second << "> needs one line";

  // The table: head, rule, then one line per element.
  std::istringstream table(settings_help_table());
  std::string line;
  int lines = 0;
  while (std::getline(table, line)) ++lines;
  EXPECT_EQ(lines, 2 + static_cast<int>(rows.size()));
  const std::string text = settings_help_table();
  EXPECT_NE(text.find("| `<rtmp><port>` | 1935 | "), std::string::npos);
  EXPECT_NE(text.find("| `<http><sport>` | 8181 | "), std::string::npos);
  EXPECT_NE(text.find("| `<rtsp><ssl>` | false | "), std::string::npos);
  EXPECT_NE(text.find("| `<http><vodmode>` | 0 | "), std::string::npos);
}
