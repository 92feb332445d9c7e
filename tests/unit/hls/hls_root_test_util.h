#pragma once
// The fixture of the HLS packager tests: the scheduler, default settings, and a fresh media root
// (root_) with scratch room beside it (tmp_, for the clips a test makes), removed afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/rtmp_config.h"
#include "unit/net/net_test_util.h"
#include "unit/temp_dir_test_util.h"

namespace hlstest {

class MediaRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nettest::st_env();
    RTMPConfig::resetDefaults();
    ASSERT_FALSE(dir_.path().empty());
    tmp_ = dir_.path();
    root_ = tmp_ + "/root";
    std::filesystem::create_directories(root_);
    RTMPConfig::mHlsRootPath = root_ + "/";
  }
  void TearDown() override { RTMPConfig::resetDefaults(); }

  // The directory of the stream the tests publish.
  std::string dir() const { return root_ + "/H-1936/cam1"; }

  // The files of the stream's backup, each empty when there is none: the box (of extension
  // `box_ext`), its index and its playlist, and the day directory and time they are named by.
  struct Backup {
    std::string box, index, list, day, time;
  };
  Backup backup(const std::string& box_ext) const {
    Backup b;
    for (const auto& day : std::filesystem::directory_iterator(dir()))
      if (day.is_directory())
        for (const auto& f : std::filesystem::directory_iterator(day.path())) {
          b.day = day.path().filename().string();
          b.time = f.path().stem().string();
          if (f.path().extension() == box_ext) b.box = f.path().string();
          if (f.path().extension() == ".info") b.index = f.path().string();
          if (f.path().extension() == ".m3u8") b.list = f.path().string();
        }
    return b;
  }

  unit_test::TempDir dir_;
  std::string tmp_, root_;
};

}  // namespace hlstest
