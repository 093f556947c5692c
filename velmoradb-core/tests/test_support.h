// What the core's tests share: a fresh temporary directory per test, and error shorthands.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "velmoradb/core/arrow_ipc.h"
#include "velmoradb/core/error.h"

namespace velmora::testing {

// Each test gets its own directory (with Arrow's kernels registered), removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(initialize_arrow().is_ok());
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

// The message of a failed Status or Result, "" when it succeeded.
inline std::string message_of(const Status& status) { return status.is_ok() ? "" : status.error().message; }
template <typename T>
std::string message_of(const Result<T>& result) {
  return result.is_ok() ? "" : result.error().message;
}

}  // namespace velmora::testing
