// The golden files of the tests: the exact texts a pure function must give, kept in
// tests/FOLDER/golden/ of the source tree.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace velmora::testing {

// tests/FOLDER/golden/NAME; a failure of the test when it cannot be read.
inline std::string golden_text(const std::string& folder, const std::string& name) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/tests/" + folder + "/golden/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in) << "golden file " << folder << "/golden/" << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace velmora::testing
