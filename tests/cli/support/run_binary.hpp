// Runs the built velmora executable with a controlled environment and collects its output.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

struct RunResult {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
};

// The environment starts empty apart from PATH, HOME (a folder that does not exist) and LANG=C;
// `env` adds to or replaces those (an empty optional removes the variable). Standard input is
// the file `input` (default: /dev/null). Killed after 20 s.
RunResult run_velmora(const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env = {},
                      const std::string& input = "/dev/null");

// The first line of a text, without its line end.
std::string first_line(const std::string& text);

}  // namespace velmora::test
