// When ssh starts this test executable as its password program (SSH_ASKPASS points at the
// running executable), answer before any test starts: refuse host-key questions (velmora's own
// answer to them is tested with the real executable in cli_root_test.cpp), otherwise print
// ASKPASS_SECRET and a newline.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct AskpassStandIn {
  AskpassStandIn() {
    if (!std::getenv("ASKPASS_MODE")) return;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::stringstream raw;
    raw << in.rdbuf();
    std::string args = raw.str();
    size_t first = args.find('\0');
    std::string prompt = first == std::string::npos ? "" : args.substr(first + 1);
    if (!prompt.empty() && prompt.back() == '\0') prompt.pop_back();
    for (char& c : prompt) {
      if (c == '\0') c = ' ';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (prompt.find("(yes/no") != std::string::npos ||
        prompt.find("please type 'yes'") != std::string::npos) {
      std::fputs("askpass stand-in: host key questions are not answered\n", stderr);
      std::fflush(stderr);
      ::_exit(1);
    }
    const char* secret = std::getenv("ASKPASS_SECRET");
    if (!secret) {
      std::fputs("Error: ASKPASS_SECRET is not set\n", stderr);
      ::_exit(1);
    }
    std::printf("%s\n", secret);
    std::fflush(stdout);
    ::_exit(0);
  }
} const standin;

}  // namespace
