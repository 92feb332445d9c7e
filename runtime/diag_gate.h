#pragma once
// Lines about what one peer sends (a publisher, a client, whoever sends to an RTP port): each
// line of the code, told apart by its format text, is said the first time and then only counted,
// so a peer that repeats a fault with every packet, frame or message makes one line, not one per
// packet. When the peer's session or stream ends, end() says the counts in one line, with the
// first text of each repeated line, and every line is said anew after it. Owned by the object
// that reads that peer's input; event thread only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class DiagGate {
 public:
  // Text kept of a line's first occurrence for the count at the end.
  static constexpr size_t kKeptText = 120;
  // Distinct lines counted apart; the ones past them share the last count (only the first of
  // them is said), so the gate's size stays fixed whatever a peer makes it say.
  static constexpr unsigned kKinds = 16;

  // True when this occurrence of the line `fmt` is to be said: its first since end(); every
  // later one is counted.
  bool pass(const char* fmt);
  // The occurrences counted and not said since the last end().
  uint64_t repeats() const;
  // "<who> repeated lines not said again: <n> "<first text>"; ...", when any line was repeated;
  // then every line is new again. `who` begins the line as the owner's other lines begin.
  void end(const std::string& who);
  // The same with "<tag>(<self>)" as `who`, and "<stream>: " after it when given (never a key).
  void end(const char* tag, const void* self, const std::string& stream = std::string());

 private:
  friend void diag_gated(DiagGate* gate, const char* fmt, ...);
  struct Kind {
    const char* fmt = nullptr;
    bool said = false;
    uint64_t repeats = 0;
    std::string first;  // the text said, at most kKeptText bytes
  };
  Kind& kind_of(const char* fmt);
  // Made at the first line said through the gate, gone at end(): every connection and RTP stream
  // holds a gate, and nearly all of them never say a line through it.
  std::unique_ptr<Kind[]> kinds_;
};

// diag through a gate; without one (nullptr) every line is said.
void diag_gated(DiagGate* gate, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
