#pragma once
// The per-session FLV writer of live play over HTTP. For now it carries only the two flags the
// stream hub reads and sets (sequence headers sent); the tag writer comes with live play.
class CHttpFlv {
 public:
  bool is_aachdr() const { return aachdr_; }
  void has_aachdr(bool on) { aachdr_ = on; }
  bool is_spspps() const { return spspps_; }
  void has_spspps(bool on) { spspps_ = on; }

 private:
  bool aachdr_ = false;
  bool spspps_ = false;
};
