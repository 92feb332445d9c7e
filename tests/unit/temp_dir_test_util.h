// A fresh directory under /tmp for a test, removed with everything in it when the test is done:
// the RAII object for helpers and the fixture for tests that work in one directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace unit_test {

// The whole of a file's bytes ("" when it cannot be read).
inline std::string file_contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/mv_unit_XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when no directory could be made.
  const std::string& path() const { return path_; }
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes a file below the directory, making its parents; returns its path.
  std::string write(const std::string& rel, const std::string& bytes) const {
    const std::filesystem::path p = file(rel);
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

 private:
  std::string path_;
};

// Tests that work in one fresh directory: root_ is its path.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
  }
  std::string path(const std::string& rel) const { return tmp_.file(rel); }
  void put(const std::string& rel, const std::string& data) const { tmp_.write(rel, data); }

  TempDir tmp_;
  std::string root_;
};

}  // namespace unit_test
