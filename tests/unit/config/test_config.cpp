/*
 * Tests for the settings loader of RTMPConfig, whose values are static members shared by every
 * test in the binary. Each settings text is written to a temporary file made with mkstemp, loaded
 * through loadConfigFile or loadSslConfigFile, and then unlinked. ConfigTest resets the defaults
 * before and after each test, and many tables reset them again per case. ScopedTempCwd covers the
 * tests of loadConfig, which reads config.xml from the working directory. Failures are checked
 * through the lines captured from standard error, and a kept value is read back through a lambda
 * that widens the member to uint64_t.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "config/rtmp_config.h"

namespace {

// getcwd with a null buffer and size 0 allocates a buffer of the needed size, which is freed here.
// When the call fails, for example because the working directory was removed, the result is an
// empty string, not "/".
std::string cwd_slash() {
  char* cwd = ::getcwd(nullptr, 0);
  std::string dir = cwd ? std::string(cwd) + "/" : std::string();
  std::free(cwd);
  return dir;
}

// Settings text goes through the loader's own entry point: written to a file of the test's, loaded
// from there, removed.
std::string written_config(const std::string& xml) {
  // mkstemp replaces the trailing XXXXXX and creates the file. If that fails, a path under
  // /nonexistent is returned and the caller loads from a file that is not there.
  char path[] = "/tmp/mv_config_text_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "/nonexistent/mv/config.xml";
  ::close(fd);
  // The descriptor is closed and the file reopened by name. The temporary ofstream is flushed and
  // closed at the end of the statement, so the text is on disk before the loader opens it.
  std::ofstream(path, std::ios::binary) << xml;
  return path;
}

// The file is unlinked whatever the load returns, so no failing case leaves a file in /tmp behind.
bool load_config_text(const std::string& xml) {
  const std::string path = written_config(xml);
  const bool ok = RTMPConfig::loadConfigFile(path);
  ::unlink(path.c_str());
  return ok;
}

// This returns the SSL loader's code as it is. SslPaths shows 0 for a read file, -1 for a foreign
// root and 1 for a missing file.
int load_ssl_config_text(const std::string& xml) {
  const std::string path = written_config(xml);
  const int got = RTMPConfig::loadSslConfigFile(path);
  ::unlink(path.c_str());
  return got;
}

// Every test starts from and leaves behind the compiled-in settings, so the order of tests (and
// any other test in this binary) does not matter.
class ConfigTest : public ::testing::Test {
 protected:
  // The members are static, so a value left by one test would leak into the next without this
  // reset on both sides.
  void SetUp() override { RTMPConfig::resetDefaults(); }
  void TearDown() override { RTMPConfig::resetDefaults(); }

  // ASSERT_TRUE inside a helper ends only the helper. The failure is recorded, but the calling
  // test goes on.
  static void load(const std::string& xml) { ASSERT_TRUE(load_config_text(xml)); }
  // For example, in_section("rtmp", "<port>1936</port>") gives
  // "<config><rtmp><port>1936</port></rtmp></config>".
  static std::string in_section(const char* section, const std::string& body) {
    return std::string("<config><") + section + ">" + body + "</" + section + "></config>";
  }
};

// A temporary directory that the test runs in; the previous working directory comes back and the
// directory goes away even when an assertion fails.
class ScopedTempCwd {
 public:
  // old_ is saved before the chdir so the destructor can return to it. If the chdir fails, dir_ is
  // cleared, and the tests that assert a nonempty dir() stop there.
  ScopedTempCwd() {
    old_ = cwd_slash();
    char tmpl[] = "/tmp/mv_config_XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made) dir_ = made;
    if (!dir_.empty() && ::chdir(dir_.c_str()) != 0) dir_.clear();
  }
  // Staying in the wrong directory would change what later loadConfig calls read, so a failed
  // return aborts. rmdir removes only an empty directory, and config.xml is the one file the tests
  // write there.
  ~ScopedTempCwd() {
    if (!old_.empty() && ::chdir(old_.c_str()) != 0) std::abort();
    if (!dir_.empty()) {
      ::unlink((dir_ + "/config.xml").c_str());
      ::rmdir(dir_.c_str());
    }
  }
  const std::string& dir() const { return dir_; }

 private:
  // Holds the former directory with a trailing slash. It is empty when getcwd failed, and then no
  // chdir back is tried.
  std::string old_;
  // An empty value means no temporary directory is in use.
  std::string dir_;
};

// member reads the static member under test, widened to uint64_t, so that ports, sizes, flags and
// counts fit in one table.
struct NumberCase {
  const char* xml;
  std::function<uint64_t()> member;
  uint64_t expected;
};

// Each number is loaded alone into the default settings and compared with what the member ends up
// holding.
TEST_F(ConfigTest, NumberRulesFromTheFile) {
  using C = RTMPConfig;
  // Worked cases: chunk sizes 100 and 0 both become 128, and pack modes 3 and 0 both become 2. A
  // gopsize of 0 sets pack mode 1 and stays 0. Only the element spelt "shrinkesize" sets
  // mShrinkSize, while "shrinksize" leaves 512. A dashduration of 5 or 0 gives 10. An hlsduration
  // of 7 alone gives a dash duration of 15. For a repeated element the first one counts, and
  // spaces around a number are dropped.
  const NumberCase cases[] = {
      // ports: 16-bit cut, then 0 falls back
      {"<rtmp><port>1936</port></rtmp>", [] { return C::mRtmpPort; }, 1936},
      {"<rtmp><port>65535</port></rtmp>", [] { return C::mRtmpPort; }, 65535},
      {"<rtsp><port>8554</port></rtsp>", [] { return C::mRtspPort; }, 8554},
      {"<http><port>80</port></http>", [] { return C::mHttpPort; }, 80},
      {"<http><sport>443</sport></http>", [] { return C::mHttpsPort; }, 443},
      // chunk size: unsigned floor of 128
      {"<rtmp><chunksize>100</chunksize></rtmp>", [] { return C::mOutChunkSize; }, 128},
      {"<rtmp><chunksize>128</chunksize></rtmp>", [] { return C::mOutChunkSize; }, 128},
      {"<rtmp><chunksize>0</chunksize></rtmp>", [] { return C::mOutChunkSize; }, 128},
      // pack mode: only 1 and 2 exist
      {"<rtmp><packmode>3</packmode></rtmp>", [] { return C::mPackMode; }, 2},
      {"<rtmp><packmode>0</packmode></rtmp>", [] { return C::mPackMode; }, 2},
      {"<rtmp><packmode>2</packmode></rtmp>", [] { return C::mPackMode; }, 2},
      {"<rtmp><gopsize>0</gopsize></rtmp>", [] { return C::mPackMode; }, 1},
      {"<rtmp><blockcount>0</blockcount></rtmp>", [] { return C::mBlockCount; }, 3200},
      {"<rtmp><gopsize>0</gopsize></rtmp>", [] { return C::mGopSize; }, 0},
      {"<rtmp><shrinkesize>64</shrinkesize></rtmp>", [] { return C::mShrinkSize; }, 64},
      {"<rtmp><shrinksize>64</shrinksize></rtmp>", [] { return C::mShrinkSize; }, 512},
      {"<rtmp><waitcount>0</waitcount></rtmp>", [] { return C::mWaitCount; }, 0},
      // time-outs and the partial-bytes total: defaults, and what a file sets
      {"<rtmp/>", [] { return C::mHandshakeTimeout; }, 10000},
      {"<rtmp/>", [] { return C::mRoleTimeout; }, 30000},
      {"<rtmp/>", [] { return C::mMediaTimeout; }, 30000},
      {"<rtmp/>", [] { return C::mMaxPartialBytes; }, 256u << 20},
      {"<rtmp><handshaketimeout>1500</handshaketimeout></rtmp>",
       [] { return C::mHandshakeTimeout; }, 1500},
      {"<rtmp><roletimeout>0</roletimeout></rtmp>", [] { return C::mRoleTimeout; }, 0},
      {"<rtmp><mediatimeout>2500</mediatimeout></rtmp>", [] { return C::mMediaTimeout; }, 2500},
      {"<rtmp><maxpartialbytes>8388608</maxpartialbytes></rtmp>",
       [] { return C::mMaxPartialBytes; }, 8u << 20},
      // packager and HTTP limits: each has its own fallback, not always its initial value
      {"<http><ioshrink>0</ioshrink></http>", [] { return C::mIOShrink; }, 512},
      {"<http><hlsvodcache>0</hlsvodcache></http>", [] { return C::mHlsVodCache; }, 30},
      {"<http><vodduration>0</vodduration></http>", [] { return C::mVodDuration; }, 3},
      {"<http><httpcache>0</httpcache></http>", [] { return C::mHttpCache; }, 8192},
      {"<http><httpchunk>0</httpchunk></http>", [] { return C::mHttpChunk; }, 8192},
      {"<http><flvblock>0</flvblock></http>", [] { return C::mFlvBlock; }, 2048},
      {"<http><hlslivecache>0</hlslivecache></http>", [] { return C::mHlsLiveCache; }, 4},
      {"<http><hlssegment>0</hlssegment></http>", [] { return C::mHlsSegment; }, 3},
      {"<http><hlsduration>0</hlsduration></http>", [] { return C::mHlsDuration; }, 5},
      {"<http><dashvodcache>0</dashvodcache></http>", [] { return C::mDashVodCache; }, 20},
      {"<http><dashlivecache>0</dashlivecache></http>", [] { return C::mDashLiveCache; }, 8},
      {"<http><dashduration>5</dashduration></http>", [] { return C::mDashDuration; }, 10},
      {"<http><dashduration>0</dashduration></http>", [] { return C::mDashDuration; }, 10},
      {"<http><dashduration>20</dashduration></http>", [] { return C::mDashDuration; }, 20},
      {"<http><hlsduration>7</hlsduration></http>", [] { return C::mDashDuration; }, 15},
      {"<http><hlsmode>2</hlsmode></http>", [] { return C::mHlsMode; }, 1},
      {"<http><vodmode>2</vodmode></http>", [] { return C::mVodMode; }, 0},
      {"<http><vodmode>1</vodmode></http>", [] { return C::mVodMode; }, 1},
      // an ended stream's live files: 60 s by default, 0 keeps them
      {"<http/>", [] { return C::mLiveCleanup; }, 60},
      {"<http><livecleanup>0</livecleanup></http>", [] { return C::mLiveCleanup; }, 0},
      {"<http><livecleanup>2</livecleanup></http>", [] { return C::mLiveCleanup; }, 2},
      // only the first element of a name counts
      {"<rtmp><port>1936</port><port>1937</port></rtmp>", [] { return C::mRtmpPort; }, 1936},
      {"<rtmp><port> 1938 </port></rtmp>", [] { return C::mRtmpPort; }, 1938},
  };
  // Resetting per case is needed because each expectation is relative to the defaults, for example
  // the pack mode that a gopsize case reads.
  for (const NumberCase& c : cases) {
    RTMPConfig::resetDefaults();
    // Each case's section is wrapped in the root element, which the loader requires before it
    // reads anything below.
    load(std::string("<config>") + c.xml + "</config>");
    EXPECT_EQ(c.member(), c.expected) << c.xml;
  }
}

TEST_F(ConfigTest, BooleansAreTrueOnlyForExactTrue) {
  struct Case {
    const char* text;
    bool expected;
  };
  // Only "true" gives true. An empty text loads as false, while other spellings such as "True" are
  // refused (see InvalidValuesAreNamedAndRefused).
  const Case cases[] = {{"true", true}, {"false", false}, {"", false}};
  for (const Case& c : cases) {
    RTMPConfig::resetDefaults();
    // mHasFlv starts opposite to the expected value, so a loader that left it untouched would fail
    // the check.
    RTMPConfig::mHasFlv = !c.expected;
    // Five flags in four places: elapse at the top, gopenable and hasflv under rtmp, hasrtmp under
    // rtsp, and ssl under http.
    load(std::string("<config><elapse>") + c.text + "</elapse><rtmp><gopenable>" + c.text +
         "</gopenable><hasflv>" + c.text + "</hasflv></rtmp><rtsp><hasrtmp>" + c.text +
         "</hasrtmp></rtsp><http><ssl>" + c.text + "</ssl></http></config>");
    EXPECT_EQ(RTMPConfig::mElapse, c.expected) << c.text;
    EXPECT_EQ(RTMPConfig::mEnableGop, c.expected) << c.text;
    EXPECT_EQ(RTMPConfig::mHasFlv, c.expected) << c.text;
    EXPECT_EQ(RTMPConfig::mHasRtmp, c.expected) << c.text;
    EXPECT_EQ(RTMPConfig::mHttpSSL, c.expected) << c.text;
  }
}

// A range that holds an RTP/RTCP pair is taken (an absent bound keeps its value); any other stops
// the start with a line naming both bounds, and the pool keeps the range it had.
TEST_F(ConfigTest, RtpPortRangeHoldsAPairOrStopsTheStart) {
  struct Case {
    const char* attrs;
    bool ok;
    uint16_t min, max;
    uint32_t que;
  };
  // The defaults are 30000-60000 with que 20000. A range is taken when it holds an even port p
  // from 1 up, with p+1 no greater than max. For example, 39999-40001 holds 40000/40001, but
  // 40001-40002 does not, because 40003 is past max. A lone max of 20000 falls below the kept min
  // of 30000, and a lone min of 65535 lies above the kept max of 60000. A que of 0 keeps 20000.
  const Case cases[] = {
      {"min='40000' max='50000' que='5'", true, 40000, 50000, 5},
      {"max='40000'", true, 30000, 40000, 20000},
      {"min='40000'", true, 40000, 60000, 20000},
      {"min='40000' max='40001'", true, 40000, 40001, 20000},  // one pair
      {"min='39999' max='40001'", true, 39999, 40001, 20000},  // one pair: 40000 and 40001
      {"que='0'", true, 30000, 60000, 20000},
      {"min='34700' max='34600'", false, 30000, 60000, 20000},  // inverted
      {"min='40000' max='40000'", false, 30000, 60000, 20000},  // empty
      {"min='40001' max='40002'", false, 30000, 60000, 20000},  // no even port with the next
      {"min='0' max='40000'", false, 30000, 60000, 20000},      // port 0 is no port
      {"max='20000'", false, 30000, 60000, 20000},              // below the minimum kept
      {"min='65535'", false, 30000, 60000, 20000},
  };
  for (const Case& c : cases) {
    RTMPConfig::resetDefaults();
    testing::internal::CaptureStderr();
    // load_config_text is used instead of load() because half the cases are meant to fail.
    const bool ok = load_config_text(std::string("<config><rtp ") + c.attrs + "/></config>");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.ok) << c.attrs;
    EXPECT_EQ(RTMPConfig::mRtpMinPort, c.min) << c.attrs;
    EXPECT_EQ(RTMPConfig::mRtpMaxPort, c.max) << c.attrs;
    EXPECT_EQ(RTMPConfig::mRtpMaxCount, c.que) << c.attrs;
    // A taken range prints nothing. A refused one prints a line naming both bounds, as checked
    // below.
    if (c.ok) {
      EXPECT_EQ(err, "") << c.attrs;
    } else {
      EXPECT_NE(err.find("settings: /config/rtp = \"min="), std::string::npos) << err;
      EXPECT_NE(err.find("\" is not a port range holding an RTP/RTCP pair"), std::string::npos)
          << err;
    }
  }
  // The exact line also states the rule: a min from 1, and an even port whose next port is no
  // greater than max.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(load_config_text("<config><rtp min='34700' max='34600'/></config>"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "settings: /config/rtp = \"min=34700 max=34600\" is not a port range holding an "
                "RTP/RTCP pair (min from 1, an even port and the next up to max)\n"),
            std::string::npos);
}

// The file and each value are bounded before they are held: past either the start stops with a
// line naming the file or the value's place and length, and never the value itself.
TEST_F(ConfigTest, OversizedFilesAndValuesAreRefusedUnread) {
  // fits is exactly at the bound and must load. big is one byte over and must be refused.
  const std::string big(kMaxSettingValueBytes + 1, 'a');
  const std::string fits(kMaxSettingValueBytes, 'a');
  struct Case {
    std::string xml;
    bool ok;
    std::string line;
  };
  // The expected tail names the length and the bound, in the form "<bound+1> bytes, more than
  // <bound>".
  const std::string over = std::to_string(kMaxSettingValueBytes + 1) + " bytes, more than " +
                           std::to_string(kMaxSettingValueBytes) + "\n";
  // The bound holds for element text, for CDATA, for an attribute (named with [@pwd]) and for text
  // under an unknown element. The last case exceeds the file bound because the value alone has
  // that many bytes, before the tags are added.
  const Case cases[] = {
      {"<config><authurl>" + fits + "</authurl></config>", true, ""},
      {"<config><authurl>" + big + "</authurl></config>", false,
       "settings: /config/authurl holds " + over},
      {"<config><http><hlspath><![CDATA[" + big + "]]></hlspath></http></config>", false,
       "settings: /config/http/hlspath holds " + over},
      {"<config><http><httpcmd user='u' pwd='" + big + "'/></http></config>", false,
       "settings: /config/http/httpcmd[@pwd] holds " + over},
      {"<config><unknown><deeper>" + big + "</deeper></unknown></config>", false,
       "settings: /config/unknown/deeper holds " + over},
      // Past the file's bound nothing is parsed: the file is named with the bound.
      {"<config><authurl>" + std::string(kMaxSettingsFileBytes, 'a') + "</authurl></config>", false,
       " is longer than " + std::to_string(kMaxSettingsFileBytes) + " bytes: not read\n"},
  };
  for (const Case& c : cases) {
    RTMPConfig::resetDefaults();
    testing::internal::CaptureStderr();
    const bool ok = load_config_text(c.xml);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.ok) << c.line;
    if (!c.ok) {
      // Only the first 300 bytes are shown on failure, so the output stays short when the message
      // holds more than it should.
      EXPECT_NE(err.find(c.line), std::string::npos) << err.substr(0, 300);
    }
    // The oversized value itself must never reach standard error.
    EXPECT_EQ(err.find(big), std::string::npos) << c.line;
    // mAuthUrl holds the value only in the loaded case. Every refusal leaves it at its reset
    // value, which is empty.
    EXPECT_EQ(RTMPConfig::mAuthUrl.size(), c.ok ? fits.size() : 0u);
  }
  // Nested past any stack's depth, the walk still ends.
  std::string deep = "<config>";
  // 100000 nested elements. The test only requires that the call returns; its result and output
  // are ignored.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  deep += "</config>";
  testing::internal::CaptureStderr();
  (void)load_config_text(deep);
  testing::internal::GetCapturedStderr();
}

TEST_F(ConfigTest, RtpPayloadTypesKeepTheirDefaultsWhenNotGiven) {
  struct Case {
    const char* attrs;
    uint16_t aac, h264, h265, size;
  };
  // The attributes sit inside the rtmp section. A size of 1000 or 1200 is kept, while 1500 and 0
  // both give 1460. An empty h264 attribute keeps 96, just as an absent one does.
  const Case cases[] = {
      {"size='1000'", 97, 96, 98, 1000},
      {"size='1500'", 97, 96, 98, 1460},
      {"size='0'", 97, 96, 98, 1460},
      {"aac='100' h264=''", 100, 96, 98, 1460},
      {"aac='101' h264='102' h265='103' size='1200'", 101, 102, 103, 1200},
  };
  for (const Case& c : cases) {
    RTMPConfig::resetDefaults();
    load(in_section("rtmp", std::string("<rtp ") + c.attrs + "/>"));
    EXPECT_EQ(RTMPConfig::mRtmpAAC, c.aac) << c.attrs;
    EXPECT_EQ(RTMPConfig::mRtmpH264, c.h264) << c.attrs;
    EXPECT_EQ(RTMPConfig::mRtmpH265, c.h265) << c.attrs;
    EXPECT_EQ(RTMPConfig::mRtpMaxBuffer, c.size) << c.attrs;
  }
}

TEST_F(ConfigTest, TextMembers) {
  // This single file sets text members in each section. An httpcmd without pwd leaves the password
  // empty.
  load(
      "<config><authurl>auth.local:9000</authurl>"
      "<rtmp><ip>10.0.0.1</ip><live></live></rtmp>"
      "<rtsp><ip>10.0.0.2</ip></rtsp>"
      "<http><ip>10.0.0.3</ip><home>/srv/www</home><httpcmd user='admin'/></http></config>");
  EXPECT_EQ(RTMPConfig::mAuthUrl, "auth.local:9000");
  EXPECT_EQ(RTMPConfig::mRtmpIP, "10.0.0.1");
  // An empty live element keeps the default name "live".
  EXPECT_EQ(RTMPConfig::mAppLive, "live");  // an empty name would match no connection
  EXPECT_EQ(RTMPConfig::mAppVod, "vod");
  EXPECT_EQ(RTMPConfig::mRtspIP, "10.0.0.2");
  EXPECT_EQ(RTMPConfig::mHttpIP, "10.0.0.3");
  EXPECT_EQ(RTMPConfig::mHttpHome, "/srv/www");
  EXPECT_EQ(RTMPConfig::mHttpUser, "admin");
  EXPECT_EQ(RTMPConfig::mHttpPwd, "");

  // This is loaded without a reset: the second file changes only the live name.
  load(in_section("rtmp", "<live>show</live>"));
  EXPECT_EQ(RTMPConfig::mAppLive, "show");
}

TEST_F(ConfigTest, HlsRootNeverBecomesTheFilesystemRoot) {
  const std::string cwd = cwd_slash();
  struct Case {
    const char* body;
    std::string root;
  };
  // A slash is always appended, even to a path that already ends in one, which gives "//". An
  // empty, whitespace-only or absent hlspath gives the working directory with a trailing slash,
  // computed above by the same helper.
  const Case cases[] = {
      {"<hlspath>/data/hls</hlspath>", "/data/hls/"},
      {"<hlspath>/data/hls/</hlspath>", "/data/hls//"},
      {"<hlspath></hlspath>", cwd},
      {"<hlspath>   </hlspath>", cwd},
      {"<port>8080</port>", cwd},
  };
  for (const Case& c : cases) {
    RTMPConfig::resetDefaults();
    load(in_section("http", c.body));
    EXPECT_EQ(RTMPConfig::mHlsRootPath, c.root) << c.body;
  }
}

// Values set from the command line survive unless the file has the element. The port is replaced
// by 1936, while the chunk size of 4096 stays.
TEST_F(ConfigTest, FileOverridesCommandLineOnlyWhereItHasAValue) {
  RTMPConfig::set_rtmpport(2000);
  RTMPConfig::set_outchunksize(4096);
  load(in_section("rtmp", "<port>1936</port>"));
  EXPECT_EQ(RTMPConfig::mRtmpPort, 1936);
  EXPECT_EQ(RTMPConfig::mOutChunkSize, 4096u);

  RTMPConfig::set_rtmpport(2000);
  // A second file without a port leaves the setter's 2000 in place.
  load(in_section("rtmp", "<ip>1.2.3.4</ip>"));
  EXPECT_EQ(RTMPConfig::mRtmpPort, 2000);
}

TEST_F(ConfigTest, NoFileOrForeignRootKeepsEveryValue) {
  ScopedTempCwd tmp;
  ASSERT_FALSE(tmp.dir().empty());
  RTMPConfig::set_rtmpport(2000);
  // With no config.xml in the fresh directory, loadConfig still returns true. The setter's port
  // stays, the defaults 8080 and 60000 stay, and the HLS root becomes the temporary directory.
  ASSERT_TRUE(RTMPConfig::loadConfig());  // no config.xml here
  EXPECT_EQ(RTMPConfig::mRtmpPort, 2000);
  EXPECT_EQ(RTMPConfig::mHttpPort, 8080);
  EXPECT_EQ(RTMPConfig::mOutChunkSize, 60000u);
  EXPECT_EQ(RTMPConfig::mHlsRootPath, tmp.dir() + "/");

  // With a foreign root nothing below it is read, so the port stays 2000.
  load("<settings><rtmp><port>1936</port></rtmp></settings>");
  EXPECT_EQ(RTMPConfig::mRtmpPort, 2000);

  // A broken file stops the start, with the parser's reason and where it is.
  {
    std::ofstream(tmp.dir() + "/config.xml")
        << "<config>\n  <rtmp><port>1936</prot></rtmp>\n</config>\n";
  }
  testing::internal::CaptureStderr();
  EXPECT_FALSE(RTMPConfig::loadConfig());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("config.xml is not well-formed: "), std::string::npos) << err;
  EXPECT_NE(err.find(" at line 2, column "), std::string::npos) << err;
  EXPECT_EQ(RTMPConfig::mRtmpPort, 2000);
}

TEST_F(ConfigTest, LoadsConfigXmlFromTheWorkingDirectory) {
  ScopedTempCwd tmp;
  ASSERT_FALSE(tmp.dir().empty());
  {
    // The file also holds an ssl section, which loadConfig leaves alone and loadSslConfig reads
    // from the same file.
    std::ofstream(tmp.dir() + "/config.xml")
        << "<?xml version='1.0'?>\n<config>\n  <rtmp>\n    <port>1940</port>\n  </rtmp>\n"
           "  <ssl><servercert>/etc/c.pem</servercert></ssl>\n</config>\n";
  }
  ASSERT_TRUE(RTMPConfig::loadConfig());
  EXPECT_EQ(RTMPConfig::mRtmpPort, 1940);
  EXPECT_EQ(RTMPConfig::mSslServerCert, "");  // the TLS paths have their own loader
  EXPECT_EQ(RTMPConfig::loadSslConfig(), 0);
  EXPECT_EQ(RTMPConfig::mSslServerCert, "/etc/c.pem");
}

TEST_F(ConfigTest, UnreadableWorkingDirectoryStopsTheLoad) {
  ScopedTempCwd tmp;
  ASSERT_FALSE(tmp.dir().empty());
  // A working directory that was removed cannot be read back.
  char tmpl[] = "/tmp/mv_config_gone_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  ASSERT_EQ(::chdir(tmpl), 0);
  ASSERT_EQ(::rmdir(tmpl), 0);
  // The root is cleared first, so an empty root afterwards shows that the loader set nothing.
  RTMPConfig::mHlsRootPath.clear();
  testing::internal::CaptureStderr();
  const bool ok = load_config_text(in_section("http", "<port>9000</port>"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_EQ(RTMPConfig::mHlsRootPath, "");
  // The valid port in the file is not taken either: the whole load stops.
  EXPECT_EQ(RTMPConfig::mHttpPort, 8080);
  EXPECT_NE(err.find("cannot read the working directory"), std::string::npos) << err;
}

TEST_F(ConfigTest, WebRtcHostsNeedBothAddresses) {
  // This stale entry must be gone after the load, which shows the list is rebuilt rather than
  // appended to.
  RTMPConfig::mWebRtcHost.push_back({"stale", "stale"});
  load(in_section("webrtc",
                  "<host rtmp='10.0.0.1:1935' http='10.0.0.1:8000'/>"
                  "<host rtmp='10.0.0.2'/>"
                  "<host http='10.0.0.3'/>"
                  "<host rtmp='10.0.0.4' http='10.0.0.4:80'/>"));
  // Hosts that give only rtmp or only http are dropped, so two of the four remain, in file order.
  ASSERT_EQ(RTMPConfig::mWebRtcHost.size(), 2u);
  EXPECT_EQ(RTMPConfig::mWebRtcHost[0].rtmp, "10.0.0.1:1935");
  EXPECT_EQ(RTMPConfig::mWebRtcHost[0].http, "10.0.0.1:8000");
  EXPECT_EQ(RTMPConfig::mWebRtcHost[1].rtmp, "10.0.0.4");

  // A file without the section still forgets earlier gateways.
  load("<config/>");
  EXPECT_TRUE(RTMPConfig::mWebRtcHost.empty());
}

TEST_F(ConfigTest, VirtualHostsAndUrls) {
  testing::internal::CaptureStderr();
  // mForwardUrl is keyed by name. A vhost replaces a url entry of the same name even when that
  // entry comes first. A second vhost named a.example is not taken, and entries without a name are
  // dropped. Url names without a stream, or with a scheme other than rtmp, are reported as
  // invalid.
  load(in_section("vhosts",
                  // a url entry before the vhost of the same name still loses to it
                  "<url name='rtmp://a.example/live/cam'><forward>10.9.9.9</forward></url>"
                  "<vhost name='a.example'>"
                  "  <rewrite>rtmp://%s/app</rewrite><hasflv>true</hasflv><hashls>false</hashls>"
                  "  <forward>10.0.0.2</forward><forward></forward><forward>10.0.0.3:1940</forward>"
                  "  <forward>10.0.0.2</forward>"
                  "</vhost>"
                  "<vhost name='a.example'><forward>10.0.0.99</forward></vhost>"
                  "<vhost><forward>10.0.0.98</forward></vhost>"
                  "<vhost name='rtmp://a.example/live/cam'><hasrtsp>false</hasrtsp></vhost>"
                  "<url name='rtmp://b.example/live/cam'><hasdash>true</hasdash></url>"
                  "<url name='http://b.example/live/cam'/>"
                  "<url name='rtmp://b.example/live'/>"
                  "<url><forward>10.0.0.97</forward></url>"));
  const std::string err = testing::internal::GetCapturedStderr();

  ASSERT_EQ(RTMPConfig::mForwardUrl.size(), 3u);

  const RTMP_vhost& vh = RTMPConfig::mForwardUrl.at("a.example");
  EXPECT_FALSE(vh.is_url);
  EXPECT_EQ(vh.rewrite, "rtmp://%s/app");
  // Each flag has a *_set partner that records whether its element was present. dash and rtsp were
  // absent for this vhost.
  EXPECT_TRUE(vh.flv_set);
  EXPECT_TRUE(vh.flv);
  EXPECT_TRUE(vh.hls_set);
  EXPECT_FALSE(vh.hls);
  EXPECT_FALSE(vh.dash_set);
  EXPECT_FALSE(vh.rtsp_set);
  const std::deque<std::string> want = {"10.0.0.2:1935", "10.0.0.3:1940", "10.0.0.2:1935"};
  EXPECT_EQ(vh.forwards, want);

  const RTMP_vhost& clash = RTMPConfig::mForwardUrl.at("rtmp://a.example/live/cam");
  EXPECT_FALSE(clash.is_url);
  EXPECT_TRUE(clash.rtsp_set);
  EXPECT_TRUE(clash.forwards.empty());

  const RTMP_vhost& url = RTMPConfig::mForwardUrl.at("rtmp://b.example/live/cam");
  EXPECT_TRUE(url.is_url);
  EXPECT_TRUE(url.dash_set);
  EXPECT_TRUE(url.dash);
  EXPECT_TRUE(url.rewrite.empty());

  EXPECT_NE(err.find("vhosts url(http://b.example/live/cam) invalid.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("vhosts url(rtmp://b.example/live) invalid.\n"), std::string::npos) << err;
}

TEST_F(ConfigTest, SslPaths) {
  // Only the first serverkey counts, and absent paths are left empty.
  EXPECT_EQ(load_ssl_config_text(
                "<config><ssl><clientcert>cc</clientcert><serverkey>sk</serverkey>"
                "<servercert>sc</servercert><serverkey>ignored</serverkey></ssl></config>"),
            0);
  EXPECT_EQ(RTMPConfig::mSslServerKey, "sk");
  EXPECT_EQ(RTMPConfig::mSslServerCert, "sc");
  EXPECT_EQ(RTMPConfig::mSslClientCert, "cc");
  EXPECT_EQ(RTMPConfig::mSslServerCa, "");
  EXPECT_EQ(RTMPConfig::mSslClientCa, "");
  EXPECT_EQ(RTMPConfig::mSslClientKey, "");

  // A config root without an ssl section gives 0, while a foreign root gives -1.
  EXPECT_EQ(load_ssl_config_text("<config><rtmp/></config>"), 0);
  EXPECT_EQ(load_ssl_config_text("<other/>"), -1);
  // No file is no TLS paths, not a failure: the server started without one is quiet.
  EXPECT_EQ(RTMPConfig::loadSslConfigFile("/nonexistent/mv/config.xml"), 1);
}

TEST_F(ConfigTest, RandomAndTruncatedTextLoadsCleanly) {
  // This text touches each kind of element and attribute that the loop below mutates or cuts.
  const std::string good =
      "<config><rtp min='40000' max='50000'/><rtmp><port>1936</port><rtp aac='1'/></rtmp>"
      "<webrtc><host rtmp='a' http='b'/></webrtc><http><hlspath>/x</hlspath></http>"
      "<vhosts><vhost name='v'><forward>f</forward></vhost><url name='rtmp://h/a/s'/></vhosts>"
      "</config>";
  // Standard error is captured around the whole test so the many refusals stay quiet.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(load_config_text(good));
  // Cut anywhere, the text loads or is refused, and never leaves a value no one could use.
  for (size_t n = 0; n <= good.size(); ++n) {
    RTMPConfig::resetDefaults();
    (void)load_config_text(good.substr(0, n));
    EXPECT_FALSE(RTMPConfig::mHlsRootPath.empty());
    EXPECT_NE(RTMPConfig::mRtpMinPort, 0);
  }
  // A fixed seed keeps the 200 rounds the same on every run. Each round overwrites four random
  // bytes with random values.
  std::srand(7);
  for (int round = 0; round < 200; ++round) {
    std::string text = good;
    for (int k = 0; k < 4; ++k)
      text[static_cast<size_t>(std::rand()) % text.size()] = static_cast<char>(std::rand() % 256);
    RTMPConfig::resetDefaults();
    (void)load_config_text(text);
    EXPECT_NE(RTMPConfig::mRtpMinPort, 0);
    // The chunk size floor of 128 must hold even for mutated numbers.
    EXPECT_GE(RTMPConfig::mOutChunkSize, 128u);
  }
  testing::internal::GetCapturedStderr();
}

// A value its element cannot take stops the start: the element's path and the value are named,
// every bad value in one go, and the member keeps what it had.
TEST_F(ConfigTest, InvalidValuesAreNamedAndRefused) {
  using C = RTMPConfig;
  struct Case {
    const char* xml;
    const char* line;
    std::function<uint64_t()> member;
    uint64_t kept;
  };
  // Each case expects the default to stay: RTMP port 1935, RTSP 554, HTTP 8080, HTTPS 8181, chunk
  // size 60000, stop timeout 10000, gopsize 512, hlsduration 5 and AAC payload type 97. Leading
  // spaces are dropped from the named value, so "  1937x" is shown as "1937x". The ranges are
  // given as 0-2147483647, 0-4294967295 and, for RTP attributes, 0-65535. The last case expects
  // the map to hold one entry.
  const Case cases[] = {
      {"<rtmp><port>99999</port></rtmp>",
       "settings: /config/rtmp/port = \"99999\" is not a port (1-65535)\n",
       [] { return C::mRtmpPort; }, 1935},
      {"<rtmp><port>65536</port></rtmp>", "/config/rtmp/port = \"65536\" is not a port",
       [] { return C::mRtmpPort; }, 1935},
      {"<rtmp><port>0</port></rtmp>", "/config/rtmp/port = \"0\" is not a port",
       [] { return C::mRtmpPort; }, 1935},
      {"<rtmp><port>abc</port></rtmp>", "/config/rtmp/port = \"abc\" is not a port",
       [] { return C::mRtmpPort; }, 1935},
      {"<rtmp><port>  1937x</port></rtmp>", "/config/rtmp/port = \"1937x\" is not a port",
       [] { return C::mRtmpPort; }, 1935},
      {"<rtmp><port>-1935</port></rtmp>", "/config/rtmp/port = \"-1935\"",
       [] { return C::mRtmpPort; }, 1935},
      {"<rtsp><port>0</port></rtsp>", "/config/rtsp/port = \"0\" is not a port",
       [] { return C::mRtspPort; }, 554},
      {"<http><port></port></http>", "/config/http/port = \"\" is not a port",
       [] { return C::mHttpPort; }, 8080},
      {"<http><sport>8181.5</sport></http>", "/config/http/sport = \"8181.5\" is not a port",
       [] { return C::mHttpsPort; }, 8181},
      {"<rtmp><chunksize>-1</chunksize></rtmp>",
       "/config/rtmp/chunksize = \"-1\" is not a number (0-2147483647)",
       [] { return C::mOutChunkSize; }, 60000},
      {"<rtmp><stoptimeout>10s</stoptimeout></rtmp>",
       "/config/rtmp/stoptimeout = \"10s\" is not a number (0-4294967295)",
       [] { return C::mStopTimeout; }, 10000},
      {"<rtmp><gopsize>4294967296</gopsize></rtmp>", "/config/rtmp/gopsize = \"4294967296\"",
       [] { return C::mGopSize; }, 512},
      {"<http><hlsduration>two</hlsduration></http>", "/config/http/hlsduration = \"two\"",
       [] { return C::mHlsDuration; }, 5},
      {"<rtmp><gopenable>True</gopenable></rtmp>",
       "/config/rtmp/gopenable = \"True\" is not true or false", [] { return C::mEnableGop; }, 0},
      {"<rtsp><enable>1</enable></rtsp>", "/config/rtsp/enable = \"1\" is not true or false",
       [] { return C::mRtspEnable; }, 1},
      {"<elapse>yes</elapse>", "/config/elapse = \"yes\"", [] { return C::mElapse; }, 0},
      {"<rtp min='40000' max='5x'/>", "/config/rtp[@max] = \"5x\" is not a number (0-65535)",
       [] { return C::mRtpMaxPort; }, 60000},
      {"<rtmp><rtp aac='-3'/></rtmp>", "/config/rtmp/rtp[@aac] = \"-3\"",
       [] { return C::mRtmpAAC; }, 97},
      {"<vhosts><vhost name='v'><hasflv>on</hasflv></vhost></vhosts>",
       "/config/vhosts/vhost/hasflv = \"on\"", [] { return C::mForwardUrl.size(); }, 1},
  };
  for (const Case& c : cases) {
    RTMPConfig::resetDefaults();
    testing::internal::CaptureStderr();
    const bool ok = load_config_text(std::string("<config>") + c.xml + "</config>");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok) << c.xml;
    EXPECT_NE(err.find(c.line), std::string::npos) << c.xml << "\n" << err;
    EXPECT_EQ(c.member(), c.kept) << c.xml;
  }
  // Every bad value is named, not only the first.
  testing::internal::CaptureStderr();
  // Both bad ports must be named from the single load, which shows that the loader goes on past
  // the first error.
  EXPECT_FALSE(
      load_config_text("<config><rtmp><port>x</port></rtmp><http><port>y</port></http></config>"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("/config/rtmp/port = \"x\""), std::string::npos) << err;
  EXPECT_NE(err.find("/config/http/port = \"y\""), std::string::npos) << err;
}

// Every element the loader reads is known: a file that uses them all loads without a warning, and
// a misspelt one is named (the server still starts: the line makes the typo visible).
TEST_F(ConfigTest, UnknownElementsAreNamedAndKnownOnesAreNot) {
  // Every element and attribute the loader reads, with the XML declaration and a comment. Not a
  // single warning may appear.
  const std::string every =
      "<?xml version='1.0'?><!-- all of them --><config><elapse>false</elapse>"
      "<authurl></authurl><natmap>x</natmap><rtp min='30000' max='40000' que='10'/>"
      "<sock><recvbuffer>1</recvbuffer><sendbuffer>1</sendbuffer></sock>"
      "<rtmp><ip>127.0.0.1</ip><port>1935</port><ssl>false</ssl><live>live</live>"
      "<packmode>1</packmode><blockcount>3200</blockcount><chunksize>4096</chunksize>"
      "<gopsize>512</gopsize><gopenable>true</gopenable><handshaketimeout>1</handshaketimeout>"
      "<roletimeout>1</roletimeout><mediatimeout>1</mediatimeout><stoptimeout>1</stoptimeout>"
      "<maxpartialbytes>1</maxpartialbytes><heartbeat>2</heartbeat>"
      "<shrinkesize>512</shrinkesize><waitcount>8</waitcount><waitsleep>350</waitsleep>"
      "<waitchunk>8192</waitchunk><codech265>12</codech265><hasflv>true</hasflv>"
      "<hashls>true</hashls><hasdash>true</hasdash><hasrtsp>true</hasrtsp>"
      "<rtp aac='97' h264='96' h265='98' size='1400'/></rtmp>"
      "<webrtc><host rtmp='a:1' http='a:2'/></webrtc>"
      "<rtsp><ip>127.0.0.1</ip><port>554</port><enable>false</enable><ssl>false</ssl>"
      "<hasrtmp>true</hasrtmp><roletimeout>30</roletimeout><publishtimeout>30</publishtimeout>"
      "</rtsp>"
      "<http><ip>127.0.0.1</ip><port>8080</port><sport>8181</sport><home>/tmp</home>"
      "<enable>true</enable><ssl>false</ssl><httpcmd user='u' pwd='p'/><httpcache>1</httpcache>"
      "<ioshrink>1</ioshrink><httpchunk>1</httpchunk><flvblock>1</flvblock>"
      "<hlspath>/tmp</hlspath><hlsmode>0</hlsmode><hlsvodcache>1</hlsvodcache>"
      "<hlslivecache>1</hlslivecache><hlssegment>1</hlssegment><hlsduration>1</hlsduration>"
      "<dashvodcache>1</dashvodcache><dashlivecache>1</dashlivecache>"
      "<dashduration>10</dashduration><vodmode>0</vodmode><vodduration>1</vodduration>"
      "<livecleanup>60</livecleanup></http>"
      "<vhosts><vhost name='v'><rewrite>x</rewrite><hasflv>true</hasflv><hashls>false</hashls>"
      "<hasdash>true</hasdash><hasrtsp>false</hasrtsp><forward>a</forward><forward>b</forward>"
      "</vhost><url name='rtmp://h/a/s'><forward>c</forward></url></vhosts>"
      "<ssl><serverca>a</serverca><serverkey>b</serverkey><servercert>c</servercert>"
      "<clientca>d</clientca><clientkey>e</clientkey><clientcert>f</clientcert></ssl>"
      "</config>";
  testing::internal::CaptureStderr();
  EXPECT_TRUE(load_config_text(every));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");

  testing::internal::CaptureStderr();
  // Misspelt elements are warned about in document order and the load still succeeds. The correct
  // port after the typo is taken.
  EXPECT_TRUE(load_config_text(
      "<config><rtmp><prot>1936</prot><port>1937</port></rtmp><htttp><port>1</port></htttp>"
      "<vhosts><vhost name='v'><forwrad>x</forwrad></vhost></vhosts></config>"));
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(RTMPConfig::mRtmpPort, 1937);
  EXPECT_EQ(err,
            "settings: unknown element /config/rtmp/prot, ignored\n"
            "settings: unknown element /config/htttp, ignored\n"
            "settings: unknown element /config/vhosts/vhost/forwrad, ignored\n");

  // A foreign root is named too, and nothing below it is read.
  testing::internal::CaptureStderr();
  // A foreign root is named, and the port stays at 1937 from the previous load, since this test
  // does not reset between loads.
  EXPECT_TRUE(load_config_text("<settings><rtmp><port>1940</port></rtmp></settings>"));
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "settings: unknown element /settings, ignored\n");
  EXPECT_EQ(RTMPConfig::mRtmpPort, 1937);
}

TEST_F(ConfigTest, CommandLineSetters) {
  // Through the setter, a port of 0 falls back to 1935.
  RTMPConfig::set_rtmpport(static_cast<uint16_t>(0));
  EXPECT_EQ(RTMPConfig::mRtmpPort, 1935);
  // A chunk size of 127 is raised to the floor of 128.
  RTMPConfig::set_outchunksize(127);
  EXPECT_EQ(RTMPConfig::mOutChunkSize, 128u);
  // A shrink size of 0 is kept through the setter.
  RTMPConfig::set_shrinksize(0);
  EXPECT_EQ(RTMPConfig::mShrinkSize, 0u);
}

}  // namespace
