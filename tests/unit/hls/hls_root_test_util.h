#pragma once
// The fixture of the HLS packager tests: the scheduler, default settings, and a fresh media root
// (root_) with scratch room beside it (tmp_, for the clips a test makes), removed afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "runtime/rtmp_config.h"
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

  unit_test::TempDir dir_;
  std::string tmp_, root_;
};

}  // namespace hlstest
