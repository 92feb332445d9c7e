#pragma once
// MD5 and SHA-1 fed piece by piece, over the system's crypto library (the server hashes whole
// texts at once through runtime/digest.h).
#include <istream>
#include <string>

#include "runtime/digest.h"

// One MD5 computation: MD5Init, any number of MD5Update, MD5Final (which also releases the state).
// Do not include the crypto library's own md5 header next to this one: it defines the same name.
struct MD5_CTX {
  MD5_CTX() = default;
  ~MD5_CTX();
  MD5_CTX(const MD5_CTX&) = delete;
  MD5_CTX& operator=(const MD5_CTX&) = delete;

  void* evp = nullptr;
};

void MD5Init(MD5_CTX* ctx);
void MD5Update(MD5_CTX* ctx, const unsigned char* input, unsigned int length);
void MD5Final(unsigned char digest[16], MD5_CTX* ctx);

class CSha1 {
 public:
  CSha1();
  ~CSha1();
  CSha1(const CSha1&) = delete;
  CSha1& operator=(const CSha1&) = delete;

  void update(const std::string& bytes);
  // Reads the stream to its end.
  void update(std::istream& in);
  // The digest of everything fed since construction or the last final; the hasher starts over.
  std::string final();      // 40 lower-case hex digits
  std::string final_bin();  // 20 bytes

  // A file that cannot be opened hashes as empty input.
  static std::string from_file(const std::string& path);
  static std::string encode(const std::string& bytes);
  static std::string encode_bin(const std::string& bytes);

 private:
  void restart();
  void* evp_;
};
