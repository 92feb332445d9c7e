#include "unused/rtcp_builder.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "runtime/byte_order.h"
#include "runtime/diag.h"

namespace Brennavoltique {

namespace {

// The count field has five bits, an SDES item's length one byte.
constexpr uint32_t kMaxRtcpCount = 31;
constexpr size_t kMaxSdesText = 255;
constexpr size_t kRtcpHeaderBytes = 4;
constexpr size_t kReportBlockBytes = 24;

bool is_named(const rtcp_item* item, const char* name) {
  return item->name != nullptr && std::strcmp(item->name, name) == 0;
}

const char* printable(const rtcp_item* item) { return item->name ? item->name : "(unnamed)"; }

// SDES item types by name; 0 (END) for every name that is no text item.
uint8_t sdes_type(const char* name) {
  static const char* names[] = {"end", "cname", "name", "email", "phone",
                                "loc", "tool",  "note", "priv"};
  for (uint8_t i = 1; i < sizeof names / sizeof names[0]; ++i)
    if (std::strcmp(name, names[i]) == 0) return i;
  return 0;
}

// Appends to the caller's buffer, refusing to pass its end.
class RtcpWriter {
 public:
  RtcpWriter(uint8_t* out, size_t capacity) : out_(out), capacity_(capacity) {}
  bool reserve(size_t n) {
    if (capacity_ - pos_ < n) return false;
    std::memset(out_ + pos_, 0, n);
    pos_ += n;
    return true;
  }
  bool put8(uint32_t v) {
    if (!reserve(1)) return false;
    out_[pos_ - 1] = static_cast<uint8_t>(v);
    return true;
  }
  bool put32(uint32_t v) {
    if (!reserve(4)) return false;
    write_be32(out_ + pos_ - 4, v);
    return true;
  }
  bool put_bytes(const char* p, size_t n) {
    if (!reserve(n)) return false;
    std::memcpy(out_ + pos_ - n, p, n);
    return true;
  }
  void set32(size_t at, uint32_t v) { write_be32(out_ + at, v); }
  uint8_t* at(size_t i) { return out_ + i; }
  size_t size() const { return pos_; }

 private:
  uint8_t* out_;
  size_t capacity_;
  size_t pos_ = 0;
};

// -1 with its line for a name this packet type does not take.
int invalid(const rtcp_item* item) {
  diag("Invalid RTCP type %s", printable(item));
  return -1;
}

// One report block of an SR or RR: 24 bytes.
int add_report_block(RtcpWriter& w, const rtcp_item* group) {
  const size_t at = w.size();
  if (!w.reserve(kReportBlockBytes)) return -1;
  for (const rtcp_item* c = group->children; c != nullptr; c = c->next) {
    const uint32_t v = static_cast<uint32_t>(c->number);
    if (is_named(c, "ssrc")) {
      w.set32(at, v);
    } else if (is_named(c, "fraction")) {
      *w.at(at + 4) = static_cast<uint8_t>(v);
    } else if (is_named(c, "lost")) {
      write_be24(w.at(at + 5), v);  // 24-bit cumulative number lost
    } else if (is_named(c, "last_seq")) {
      w.set32(at + 8, v);
    } else if (is_named(c, "jit")) {
      w.set32(at + 12, v);
    } else if (is_named(c, "lsr")) {
      w.set32(at + 16, v);
    } else if (is_named(c, "dlsr")) {
      w.set32(at + 20, v);
    } else {
      diag("Invalid RTCP RR type %s", printable(c));
      return -1;
    }
  }
  return 0;
}

// One SDES chunk: SSRC, the text items, a null item, zero padding to a 32-bit boundary.
int add_sdes_chunk(RtcpWriter& w, const rtcp_item* group) {
  const size_t at = w.size();
  if (!w.put32(0)) return -1;
  for (const rtcp_item* c = group->children; c != nullptr; c = c->next) {
    if (is_named(c, "src")) {
      w.set32(at, static_cast<uint32_t>(c->number));
      continue;
    }
    // An END item inside a chunk would end it early and turn the rest into garbage.
    const uint8_t type = c->name ? sdes_type(c->name) : 0;
    if (type == 0) return invalid(c);
    const size_t len = c->text ? std::strlen(c->text) : 0;
    if (len > kMaxSdesText) {
      diag("RTCP SDES %s text of %zu bytes is over %zu", c->name, len, kMaxSdesText);
      return -1;
    }
    if (!w.put8(type) || !w.put8(static_cast<uint32_t>(len)) || !w.put_bytes(c->text, len))
      return -1;
  }
  if (!w.put8(0)) return -1;
  const size_t pad = (4 - (w.size() - at) % 4) % 4;
  return w.reserve(pad) ? 0 : -1;
}

int add_bye_source(RtcpWriter& w, const rtcp_item* group) {
  const size_t at = w.size();
  if (!w.put32(0)) return -1;
  for (const rtcp_item* c = group->children; c != nullptr; c = c->next) {
    if (!is_named(c, "ssrc")) return invalid(c);
    w.set32(at, static_cast<uint32_t>(c->number));
  }
  return 0;
}

struct PacketType {
  const char* name;
  uint8_t pt;
};

// Matched in this order for each item.
const PacketType kPacketTypes[] = {
    {"SDES", kRtcpSdes}, {"RR", kRtcpRr}, {"SR", kRtcpSr}, {"BYE", kRtcpBye}, {"APP", kRtcpApp}};

}  // namespace

rtcp_item* rtcp_new_item(const char* name, uint64_t number, const char* text) {
  rtcp_item* item = static_cast<rtcp_item*>(std::calloc(1, sizeof(rtcp_item)));
  if (item == nullptr) return nullptr;
  item->number = number;
  item->name = name ? strdup(name) : nullptr;
  item->text = text ? strdup(text) : nullptr;
  if ((name && !item->name) || (text && !item->text)) {
    rtcp_free_items(item);
    return nullptr;
  }
  return item;
}

void rtcp_free_items(rtcp_item* list) {
  // Iterative, so neither a long list nor deep nesting can exhaust the stack.
  std::vector<rtcp_item*> pending;
  if (list) pending.push_back(list);
  while (!pending.empty()) {
    rtcp_item* item = pending.back();
    pending.pop_back();
    if (item->next) pending.push_back(item->next);
    if (item->children) pending.push_back(item->children);
    std::free(item->name);
    std::free(item->text);
    std::free(item);
  }
}

uint32_t usec2ntp(uint32_t usec) {
  // usec * 2^32 / 10^6 = usec * 4294.967296, without 64-bit arithmetic: 4096 + 256 - 1825/32
  // = 4294.96875, which is exact to a microsecond's worth of fraction. Unsigned wrap-around of the
  // intermediate sum is intended; the difference fits.
  return (usec << 12) + (usec << 8) - ((usec * 1825) >> 5);
}

int rtcp_build_packet(const rtcp_item* list, uint8_t* out, size_t capacity) {
  const PacketType* type = nullptr;
  for (const rtcp_item* item = list; item != nullptr && type == nullptr; item = item->next) {
    if (item->name == nullptr) continue;
    for (const PacketType& t : kPacketTypes)
      if (std::strcmp(item->name, t.name) == 0) {
        type = &t;
        break;
      }
  }
  if (type == nullptr) {
    diag("No RTCP payload type");
    return 0;
  }
  if (type->pt == kRtcpApp) return 0;
  if (out == nullptr) return -1;

  RtcpWriter w(out, capacity);
  if (!w.reserve(kRtcpHeaderBytes)) return -1;
  size_t groups_at = kRtcpHeaderBytes;
  if (type->pt == kRtcpSr) {
    groups_at = 28;
    // Sender info from the wall clock; "ntp" may replace the seconds.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (!w.reserve(groups_at - kRtcpHeaderBytes)) return -1;
    w.set32(8, static_cast<uint32_t>(now.tv_sec) + kNtpUnixOffset);
    w.set32(12, usec2ntp(static_cast<uint32_t>(now.tv_nsec / 1000)));
  } else if (type->pt == kRtcpRr) {
    groups_at = 8;
    if (!w.reserve(groups_at - kRtcpHeaderBytes)) return -1;
  }

  uint32_t padding = 0, count = 0, length = 0, groups = 0;
  for (const rtcp_item* item = list; item != nullptr; item = item->next) {
    const uint32_t v = static_cast<uint32_t>(item->number);
    if (item->name == nullptr) {
      int rc = 0;
      if (type->pt == kRtcpSdes)
        rc = add_sdes_chunk(w, item);
      else if (type->pt == kRtcpBye)
        rc = add_bye_source(w, item);
      else
        rc = add_report_block(w, item);
      if (rc != 0) return -1;
      ++groups;
    } else if (is_named(item, type->name)) {
      continue;
    } else if (is_named(item, "p")) {
      padding = v & 1;
    } else if (is_named(item, "count")) {
      if (item->number > kMaxRtcpCount) return invalid(item);
      count = v;
    } else if (is_named(item, "len")) {
      if (item->number > 0xFFFF) return invalid(item);
      length = v;
    } else if ((type->pt == kRtcpSr || type->pt == kRtcpRr) && is_named(item, "ssrc")) {
      w.set32(4, v);
    } else if (type->pt == kRtcpSr && is_named(item, "ntp")) {
      w.set32(8, v);
    } else if (type->pt == kRtcpSr && is_named(item, "ts")) {
      w.set32(16, v);
    } else if (type->pt == kRtcpSr && is_named(item, "psent")) {
      w.set32(20, v);
    } else if (type->pt == kRtcpSr && is_named(item, "osent")) {
      w.set32(24, v);
    } else {
      return invalid(item);
    }
  }
  if (count == 0) {
    // More groups than the count field holds would spill into the padding bit.
    if (groups > kMaxRtcpCount) {
      diag("RTCP packet with %u groups is over %u", groups, kMaxRtcpCount);
      return -1;
    }
    count = groups;
  }
  if (length == 0) {
    const size_t words = (w.size() - kRtcpHeaderBytes) / 4;
    if (words > 0xFFFF) return -1;  // the length word cannot describe it
    length = static_cast<uint32_t>(words);
  }
  uint8_t* h = w.at(0);
  h[0] = static_cast<uint8_t>(0x80 | (padding << 5) | count);
  h[1] = type->pt;
  h[2] = static_cast<uint8_t>(length >> 8);
  h[3] = static_cast<uint8_t>(length);
  return static_cast<int>(w.size());
}

}  // namespace Brennavoltique
