#include "config/rtmp_config.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include <pugixml.hpp>

#include "protocol_text/rtmp_url_text.h"
#include "runtime/diag.h"

// ---- the members, their reset and their rules --------------------------------------------------

namespace {
const char kConfigFile[] = "config.xml";
const char kRelayDefaultPort[] = ":1935";

// One row of the settings table, as the loader and the setters read it.
struct SettingRow {
  const char* section;
  const char* element;
  SettingRule rule;
  int64_t arg;
};

#define MV_SETTING_ROW(type, member, section, element, initial, rule, arg) \
  {section, element, SettingRule::rule, arg},
constexpr SettingRow kRows[] = {MV_SETTINGS(MV_SETTING_ROW)};
#undef MV_SETTING_ROW

// The compiled-in value of each member, for the rules read by hand.
#define MV_SETTING_INITIAL(type, member, section, element, initial, rule, arg) \
  [[maybe_unused]] type initial_##member() { return type{initial}; }
MV_SETTINGS(MV_SETTING_INITIAL)
#undef MV_SETTING_INITIAL

#define MV_SETTING_INDEX(type, member, ...) k_##member,
enum RowIndex : size_t { MV_SETTINGS(MV_SETTING_INDEX) };
#undef MV_SETTING_INDEX

// What a number becomes under its row's rule. Used alike for a value from the file (already
// checked against the rule's range) and for a setter's argument.
int64_t corrected(const SettingRow& row, int64_t v) {
  switch (row.rule) {
    case SettingRule::kPort:
    case SettingRule::kZeroIsU32:
    case SettingRule::kZeroIsInt:
      return v <= 0 ? row.arg : v;
    case SettingRule::kAtLeastInt:
      // Compared unsigned: a negative argument is a huge value, not a small one.
      return static_cast<uint32_t>(v) < static_cast<uint64_t>(row.arg) ? row.arg
                                                                       : static_cast<uint32_t>(v);
    case SettingRule::kOneOrZero:
      return v != 0 ? 1 : 0;
    case SettingRule::kOnlyOne:
      return v == 1 ? 1 : 0;
    default:
      return v;
  }
}

template <class T>
void store_number(RowIndex row, int64_t v, T& member) {
  member = static_cast<T>(corrected(kRows[row], v));
}
}  // namespace

#define MV_DEFINE_SETTING(type, member, section, element, initial, rule, arg) \
  type RTMPConfig::member{initial};
MV_SETTINGS(MV_DEFINE_SETTING)
#undef MV_DEFINE_SETTING

// ---- setters ------------------------------------------------------------------------------------

void RTMPConfig::set_rtmpport(uint16_t port) { store_number(k_mRtmpPort, port, mRtmpPort); }
void RTMPConfig::set_shrinksize(int n) { store_number(k_mShrinkSize, n, mShrinkSize); }
void RTMPConfig::set_outchunksize(int n) { store_number(k_mOutChunkSize, n, mOutChunkSize); }

// ---- reading the file ---------------------------------------------------------------------------

namespace {

// Surrounding white space of element text is dropped, so an indented value reads as written.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_trim_pcdata;

// What one load saw. Every element the loader looks for is recorded under its parent, so the
// elements it does not know are exactly those never asked for (a misspelt name is one of them):
// the set of known names is what the loader reads, never a second list to keep in step.
struct LoadState {
  std::map<pugi::xml_node_struct*, std::set<std::string>> asked;
  // Values that are not valid for their element, each a line for the log.
  std::vector<std::string> errors;
};
LoadState* g_load = nullptr;

void note_asked(const pugi::xml_node& parent, const char* name) {
  if (g_load != nullptr) g_load->asked[parent.internal_object()].insert(name);
}

// The section or element `name` of `parent` (the first of that name), noted as known.
pugi::xml_node child(const pugi::xml_node& parent, const char* name) {
  note_asked(parent, name);
  return parent.child(name);
}

std::string where(const pugi::xml_node& parent, const char* name) {
  std::string path = parent.path();
  return path + "/" + name;
}

void invalid(const std::string& where, const std::string& value, const char* wanted) {
  const std::string line = where + " = \"" + value + "\" is not " + wanted;
  if (g_load != nullptr)
    g_load->errors.push_back(line);
  else
    diag("settings: %s", line.c_str());
}

// Only the first element of a name counts: a repeated element further down is never seen.
bool elem_text(const pugi::xml_node& parent, const char* name, std::string& out) {
  pugi::xml_node node = child(parent, name);
  if (!node) return false;
  out = node.text().get();
  return true;
}

// A number is decimal digits only, no sign, no other character, and at most `max`.
bool parse_number(const std::string& text, uint64_t max, uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (v > max) return false;
  out = v;
  return true;
}

const char* number_up_to(uint64_t max) {
  if (max == UINT32_MAX) return "a number (0-4294967295)";
  if (max == static_cast<uint64_t>(INT32_MAX)) return "a number (0-2147483647)";
  if (max == UINT16_MAX) return "a number (0-65535)";
  return "a number";
}

// The number in element `name`; false when absent, or when it is no number up to `max` (then
// reported and the member keeps its value).
bool elem_number(const pugi::xml_node& parent, const char* name, uint64_t max, uint64_t& out) {
  std::string text;
  if (!elem_text(parent, name, text)) return false;
  if (parse_number(text, max, out)) return true;
  invalid(where(parent, name), text, number_up_to(max));
  return false;
}

// Attributes are read the same way: absent or empty keeps the member.
bool attr_number(const pugi::xml_node& node, const char* name, uint64_t max, uint64_t& out) {
  const std::string text = node.attribute(name).as_string();
  if (text.empty()) return false;
  if (parse_number(text, max, out)) return true;
  invalid(node.path() + "[@" + name + "]", text, number_up_to(max));
  return false;
}

// "true" is true; "false" and an empty element are false. Anything else (True, 1, yes) is
// reported: it used to be read as false, which is never what its writer meant.
bool elem_bool(const pugi::xml_node& parent, const char* name, bool& out) {
  std::string text;
  if (!elem_text(parent, name, text)) return false;
  if (text == "true" || text == "false" || text.empty()) {
    out = text == "true";
    return true;
  }
  invalid(where(parent, name), text, "true or false");
  return false;
}

// ---- the rows the loader reads for itself. Each stores the element's value when the element
// exists and is valid under the row's rule, and leaves the member otherwise.

// The largest number a rule takes from the file, and how a refused value is described.
uint64_t rule_max(SettingRule rule) {
  switch (rule) {
    case SettingRule::kPort:
      return UINT16_MAX;
    case SettingRule::kU32:
    case SettingRule::kZeroIsU32:
      return UINT32_MAX;
    default:
      return static_cast<uint64_t>(INT32_MAX);
  }
}

void load_row(const pugi::xml_node& parent, const SettingRow& row, const std::string& initial,
              std::string& member) {
  if (elem_text(parent, row.element, member) && member.empty() &&
      row.rule == SettingRule::kTextOrInit)
    member = initial;
}

void load_row(const pugi::xml_node& parent, const SettingRow& row, bool, bool& member) {
  (void)row;
  elem_bool(parent, row.element, member);
}

template <class T>
void load_row(const pugi::xml_node& parent, const SettingRow& row, T, T& member) {
  uint64_t v = 0;
  if (row.rule == SettingRule::kPort) {
    std::string text;
    if (!elem_text(parent, row.element, text)) return;
    if (!parse_number(text, UINT16_MAX, v) || v == 0) {
      invalid(where(parent, row.element), text, "a port (1-65535)");
      return;
    }
  } else if (!elem_number(parent, row.element, rule_max(row.rule), v)) {
    return;
  }
  member = static_cast<T>(corrected(row, static_cast<int64_t>(v)));
}

// Every row that is not read by hand, from <config> or its section.
void load_rows(const pugi::xml_node& config) {
#define MV_LOAD_SETTING(type, member, section, element, initial, rule, arg)             \
  if (SettingRule::rule != SettingRule::kByHand) {                                      \
    const pugi::xml_node parent = *section ? child(config, section) : config;           \
    if (parent) load_row(parent, kRows[k_##member], type{initial}, RTMPConfig::member); \
  }
  MV_SETTINGS(MV_LOAD_SETTING)
#undef MV_LOAD_SETTING
}

// The line/column of a byte offset, as an editor shows them.
std::string text_position(const std::string& text, ptrdiff_t offset) {
  size_t line = 1, column = 1;
  const size_t end = offset < 0 ? 0 : std::min(text.size(), static_cast<size_t>(offset));
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

enum class Loaded { kDocument, kNoFile, kBroken };

// A missing file is simply no file: built-in and command-line values stand. A file that is there
// but broken (or unreadable) stops the start with the parser's reason and position, because the
// operator believes it is in force. `report` false keeps it quiet (the TLS paths' loader, whose
// file the settings loader has already judged).
Loaded parse_document(pugi::xml_document& doc, const std::string& xml, const std::string& name,
                      bool report) {
  pugi::xml_parse_result res = doc.load_buffer(xml.data(), xml.size(), kParseOptions);
  if (res) return Loaded::kDocument;
  if (report)
    diag("%s is not well-formed: %s at %s", name.c_str(), res.description(),
         text_position(xml, res.offset).c_str());
  doc.reset();
  return Loaded::kBroken;
}

// Reads no more than one byte past kMaxSettingsFileBytes: a file that long (a value pasted a
// million times, a device named as the file) is refused before it is held.
Loaded load_document(pugi::xml_document& doc, const char* path, bool report) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return Loaded::kNoFile;
    if (report) diag("%s cannot be read: %s", path, std::strerror(errno));
    return Loaded::kBroken;
  }
  std::string bytes(kMaxSettingsFileBytes + 1, '\0');
  in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) {
    if (report) diag("%s cannot be read: %s", path, std::strerror(errno));
    return Loaded::kBroken;
  }
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() > kMaxSettingsFileBytes) {
    if (report) diag("%s is longer than %zu bytes: not read", path, kMaxSettingsFileBytes);
    return Loaded::kBroken;
  }
  return parse_document(doc, bytes, path, report);
}

// The working directory followed by "/", or an empty text when it cannot be read. No length cap:
// a deep directory must not silently turn into "/".
std::string working_dir_slash() {
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return std::string();
  std::string dir(cwd);
  std::free(cwd);
  if (dir.empty()) return std::string();
  return dir + "/";
}

// The pool hands out RTP/RTCP port pairs between min and max. An absent attribute keeps its
// value; a range with no pair in it (inverted, empty, starting at 0) stops the start, naming both
// bounds: a fallback to other ports would serve UDP players on ports the operator never opened.
void load_rtp_pool(const pugi::xml_node& config) {
  pugi::xml_node rtp = child(config, "rtp");
  if (!rtp) return;
  uint64_t min = RTMPConfig::mRtpMinPort, max = RTMPConfig::mRtpMaxPort, que = 0;
  const size_t refused = g_load != nullptr ? g_load->errors.size() : 0;
  bool given = attr_number(rtp, "min", UINT16_MAX, min);
  given = attr_number(rtp, "max", UINT16_MAX, max) || given;
  if (attr_number(rtp, "que", UINT32_MAX, que) && que != 0)
    RTMPConfig::mRtpMaxCount = static_cast<uint32_t>(que);
  // Nothing given, or a bound that is no number (reported as such).
  if (!given || (g_load != nullptr && g_load->errors.size() != refused)) return;
  if (!rtp_range_usable(static_cast<uint32_t>(min), static_cast<uint32_t>(max))) {
    invalid(rtp.path(), "min=" + std::to_string(min) + " max=" + std::to_string(max),
            "a port range holding an RTP/RTCP pair (min from 1, an even port and the next up to "
            "max)");
    return;
  }
  RTMPConfig::mRtpMinPort = static_cast<uint16_t>(min);
  RTMPConfig::mRtpMaxPort = static_cast<uint16_t>(max);
}

// Socket buffer sizes are looked up for compatibility with existing files and not applied.
void loadSock(const pugi::xml_node& config) {
  pugi::xml_node sock = child(config, "sock");
  if (!sock) return;
  (void)child(sock, "recvbuffer");
  (void)child(sock, "sendbuffer");
}

// A payload-type attribute that is absent (or empty) keeps the member's value: only the attributes
// written in the file change anything.
void read_payload_type(const pugi::xml_node& rtp, const char* name, uint16_t& member) {
  uint64_t v = 0;
  if (attr_number(rtp, name, UINT16_MAX, v)) member = static_cast<uint16_t>(v);
}

void loadRtmp(const pugi::xml_node& config) {
  pugi::xml_node rtmp = child(config, "rtmp");
  if (!rtmp) return;
  uint64_t mode = 0;
  if (elem_number(rtmp, "packmode", UINT16_MAX, mode))
    RTMPConfig::mPackMode = (mode == 1 || mode == 2) ? static_cast<int16_t>(mode) : 2;
  pugi::xml_node rtp = child(rtmp, "rtp");
  if (rtp) {
    read_payload_type(rtp, "aac", RTMPConfig::mRtmpAAC);
    read_payload_type(rtp, "h264", RTMPConfig::mRtmpH264);
    read_payload_type(rtp, "h265", RTMPConfig::mRtmpH265);
    read_payload_type(rtp, "size", RTMPConfig::mRtpMaxBuffer);
    // At most one Ethernet MTU minus IP/UDP/RTP headers, the compiled-in size.
    if (RTMPConfig::mRtpMaxBuffer == 0 || RTMPConfig::mRtpMaxBuffer > initial_mRtpMaxBuffer())
      RTMPConfig::mRtpMaxBuffer = initial_mRtpMaxBuffer();
  }
}

void loadWebRtc(const pugi::xml_node& config) {
  RTMPConfig::mWebRtcHost.clear();
  pugi::xml_node webrtc = child(config, "webrtc");
  if (!webrtc) return;
  note_asked(webrtc, "host");
  for (pugi::xml_node host : webrtc.children("host")) {
    RTMP_webrtc entry;
    entry.rtmp = host.attribute("rtmp").as_string();
    entry.http = host.attribute("http").as_string();
    if (entry.rtmp.empty() || entry.http.empty()) continue;
    RTMPConfig::mWebRtcHost.push_back(std::move(entry));
  }
}

void loadHttp(const pugi::xml_node& config) {
  pugi::xml_node http = child(config, "http");
  if (!http) return;
  pugi::xml_node cmd = child(http, "httpcmd");
  if (cmd) {
    RTMPConfig::mHttpUser = cmd.attribute("user").as_string();
    RTMPConfig::mHttpPwd = cmd.attribute("pwd").as_string();
  }
  // The packagers create and delete files below this root, so an empty value must not turn into
  // "/": it counts as absent and the working directory stays the root.
  std::string root;
  if (elem_text(http, "hlspath", root) && !root.empty()) RTMPConfig::mHlsRootPath = root + "/";
}

// Reads the body of one <vhost> or <url> entry into the record and stores it unless its name is
// already taken: the first definition wins.
void read_vhost_entry(const pugi::xml_node& node, RTMP_vhost& entry) {
  elem_text(node, "rewrite", entry.rewrite);
  entry.flv_set = elem_bool(node, "hasflv", entry.flv);
  entry.hls_set = elem_bool(node, "hashls", entry.hls);
  entry.dash_set = elem_bool(node, "hasdash", entry.dash);
  entry.rtsp_set = elem_bool(node, "hasrtsp", entry.rtsp);
  note_asked(node, "forward");
  for (pugi::xml_node fwd : node.children("forward")) {
    std::string target = fwd.text().get();
    if (target.empty()) continue;
    // Every stored target holds a port, which the loopback filter at start-up relies on.
    if (target.find(':') == std::string::npos) target += kRelayDefaultPort;
    entry.forwards.push_back(std::move(target));
  }
  std::string name = entry.name;
  RTMPConfig::mForwardUrl.emplace(std::move(name), std::move(entry));
}

// All <vhost> entries go in before all <url> entries, wherever they stand, so a virtual host wins
// a name clash with a URL.
void loadVhost(const pugi::xml_node& config) {
  pugi::xml_node vhosts = child(config, "vhosts");
  if (!vhosts) return;
  note_asked(vhosts, "vhost");
  note_asked(vhosts, "url");
  for (pugi::xml_node node : vhosts.children("vhost")) {
    RTMP_vhost entry;
    entry.is_url = false;
    entry.name = node.attribute("name").as_string();
    if (entry.name.empty()) continue;
    read_vhost_entry(node, entry);
  }
  for (pugi::xml_node node : vhosts.children("url")) {
    RTMP_vhost entry;
    entry.is_url = true;
    entry.name = node.attribute("name").as_string();
    if (entry.name.empty()) continue;
    if (!valid_rtmp_url(entry.name)) {
      diag("vhosts url(%s) invalid.", entry.name.c_str());
      continue;
    }
    read_vhost_entry(node, entry);
  }
}

struct SslPaths {
  std::string server_ca, server_key, server_cert, client_ca, client_key, client_cert;
};

void read_ssl_section(const pugi::xml_node& config, SslPaths& paths) {
  pugi::xml_node ssl = child(config, "ssl");
  if (!ssl) return;
  elem_text(ssl, "serverca", paths.server_ca);
  elem_text(ssl, "serverkey", paths.server_key);
  elem_text(ssl, "servercert", paths.server_cert);
  elem_text(ssl, "clientca", paths.client_ca);
  elem_text(ssl, "clientkey", paths.client_key);
  elem_text(ssl, "clientcert", paths.client_cert);
}

// Every element below a section the loader read that it never asked for is named in one line
// each: a typo must be visible, though the server still starts.
void warn_unknown(const pugi::xml_node& node, const LoadState& state) {
  auto asked = state.asked.find(node.internal_object());
  if (asked == state.asked.end()) return;  // a value, or a section the loader did not read
  for (pugi::xml_node c : node.children()) {
    if (c.type() != pugi::node_element) continue;
    if (asked->second.count(c.name()) == 0)
      diag("settings: unknown element %s, ignored", c.path().c_str());
    else
      warn_unknown(c, state);
  }
}

// Every value of the document (an element's text, an attribute) is at most kMaxSettingValueBytes:
// a longer one is named with its length, never printed, and stops the start. No setting needs
// more, and a value is copied wherever it is used (an authorisation address into every request).
// The walk is pugixml's own, without recursion, so no nesting depth can exhaust the stack.
class LongValues : public pugi::xml_tree_walker {
 public:
  explicit LongValues(std::vector<std::string>& errors) : errors_(errors) {}
  bool for_each(pugi::xml_node& node) override {
    if (node.type() == pugi::node_element) {
      for (pugi::xml_attribute a : node.attributes()) {
        const size_t length = std::strlen(a.value());
        if (length > kMaxSettingValueBytes) refuse(node.path() + "[@" + a.name() + "]", length);
      }
    } else if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      const size_t length = std::strlen(node.value());
      if (length > kMaxSettingValueBytes) refuse(node.parent().path(), length);
    }
    return true;
  }

 private:
  void refuse(const std::string& where, size_t length) {
    errors_.push_back(where + " holds " + std::to_string(length) + " bytes, more than " +
                      std::to_string(kMaxSettingValueBytes));
  }
  std::vector<std::string>& errors_;
};

// Applies the document; false (each reason printed) when a value is not valid for its element.
bool apply_document(pugi::xml_document& doc) {
  LoadState state;
  LongValues long_values(state.errors);
  doc.traverse(long_values);
  if (!state.errors.empty()) {
    for (const std::string& line : state.errors) diag("settings: %s", line.c_str());
    return false;
  }
  g_load = &state;
  note_asked(doc, "config");
  pugi::xml_node config = doc.child("config");
  if (config) {
    load_rows(config);
    uint64_t mib = 0;
    if (elem_number(config, "maxoutputmib", UINT32_MAX, mib) && mib > 0)
      RTMPConfig::mMaxOutputBytes = mib << 20;
    load_rtp_pool(config);
    loadSock(config);
    loadRtmp(config);
    loadWebRtc(config);
    loadHttp(config);
    loadVhost(config);
    // The TLS paths have their own loader; their names are known here all the same.
    SslPaths unused;
    read_ssl_section(config, unused);
  }
  g_load = nullptr;
  warn_unknown(doc, state);
  for (const std::string& line : state.errors) diag("settings: %s", line.c_str());
  return state.errors.empty();
}

// The HLS/DASH root defaults to the working directory whether or not a file follows. If that
// directory cannot be read, no root is safe to guess, so the load fails and start-up stops.
bool set_default_root() {
  std::string dir = working_dir_slash();
  if (dir.empty()) {
    diag("cannot read the working directory (%s): no safe HLS/DASH root, start-up stops",
         std::strerror(errno));
    return false;
  }
  RTMPConfig::mHlsRootPath = dir;
  return true;
}

int apply_ssl_document(const pugi::xml_document& doc) {
  pugi::xml_node config = doc.child("config");
  if (!config) return -1;
  // A path the file does not name keeps its value.
  SslPaths paths{RTMPConfig::mSslServerCa, RTMPConfig::mSslServerKey, RTMPConfig::mSslServerCert,
                 RTMPConfig::mSslClientCa, RTMPConfig::mSslClientKey, RTMPConfig::mSslClientCert};
  read_ssl_section(config, paths);
  RTMPConfig::mSslServerCa = paths.server_ca;
  RTMPConfig::mSslServerKey = paths.server_key;
  RTMPConfig::mSslServerCert = paths.server_cert;
  RTMPConfig::mSslClientCa = paths.client_ca;
  RTMPConfig::mSslClientKey = paths.client_key;
  RTMPConfig::mSslClientCert = paths.client_cert;
  return 0;
}

}  // namespace

bool RTMPConfig::loadConfig() { return loadConfigFile(kConfigFile); }

bool RTMPConfig::loadConfigFile(const std::string& path) {
  if (!set_default_root()) return false;
  pugi::xml_document doc;
  switch (load_document(doc, path.c_str(), true)) {
    case Loaded::kNoFile:
      return true;
    case Loaded::kBroken:
      return false;
    case Loaded::kDocument:
      break;
  }
  return apply_document(doc);
}

int RTMPConfig::loadSslConfig() { return loadSslConfigFile(kConfigFile); }

int RTMPConfig::loadSslConfigFile(const std::string& path) {
  pugi::xml_document doc;
  switch (load_document(doc, path.c_str(), false)) {
    case Loaded::kNoFile:
      return 1;
    case Loaded::kBroken:
      return -1;
    case Loaded::kDocument:
      break;
  }
  return apply_ssl_document(doc);
}
