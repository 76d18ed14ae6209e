// A stand-in for the user's service manager in tests of `velmora run`: a `systemd-run` put first
// in PATH that appends its words (one a line, then a line ".") to a record and runs the command
// after "--" in its place. Header-only, so the test folders that need it include it by path.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/file.hpp"

namespace velmora::testing {

class SystemdRunStandIn {
 public:
  // The script goes into `folder`/standin-bin; the record is `folder`/systemd-run.calls, which
  // the user `uid` (who runs velmora) may write.
  SystemdRunStandIn(const std::string& folder, uid_t uid)
      : bin_(folder + "/standin-bin"), calls_(folder + "/systemd-run.calls") {
    std::filesystem::create_directories(bin_);
    const std::string script = bin_ + "/systemd-run";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "printf '%s\\n' \"$@\" . >> " << calls_ << "\n"
                          << "while [ $# -gt 0 ] && [ \"$1\" != -- ]; do shift; done\n"
                          << "shift\n"
                          << "exec \"$@\"\n";
    std::filesystem::permissions(script, std::filesystem::perms(0755));
    std::ofstream(calls_).close();
    if (::chown(calls_.c_str(), uid, static_cast<gid_t>(-1)) != 0) throw std::runtime_error("chown " + calls_);
  }
  // "PATH=..." of a user's shell with the stand-in first.
  std::string path() const { return "PATH=" + bin_ + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"; }
  // The calls so far, each its words joined by blanks; then forgets them.
  std::vector<std::string> take_calls() {
    std::vector<std::string> out;
    std::string call;
    std::istringstream in(try_read_file(calls_).value_or(""));
    for (std::string word; std::getline(in, word);) {
      if (word == ".") {
        out.push_back(call);
        call.clear();
      } else {
        call += (call.empty() ? "" : " ") + word;
      }
    }
    std::ofstream(calls_, std::ios::trunc).close();
    return out;
  }

 private:
  std::string bin_, calls_;
};

}  // namespace velmora::testing
