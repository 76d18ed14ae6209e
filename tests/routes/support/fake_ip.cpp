#include "routes/support/fake_ip.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common_support/file_text.hpp"
#include "routes/route_guard.hpp"

namespace velmora::testing {

FakeIp::FakeIp() {
  char tmpl[] = "/tmp/velmora-fakeip-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  program_ = dir_ + "/ip";
  log_ = dir_ + "/calls";
  // Each rule is three files: N.pat (pattern), N.out, N.err and N.code.
  std::ofstream(program_) << "#!/bin/sh\n"
                             "d=\"$(dirname \"$0\")\"\n"
                             "printf '%s\\n' \"$*\" >> \"$d/calls\"\n"
                             "n=0\n"
                             "while [ -f \"$d/$n.pat\" ]; do\n"
                             "  pat=\"$(cat \"$d/$n.pat\")\"\n"
                             "  case \"$*\" in\n"
                             "    $pat) cat \"$d/$n.out\"; cat \"$d/$n.err\" >&2;"
                             " exit \"$(cat \"$d/$n.code\")\";;\n"
                             "  esac\n"
                             "  n=$((n+1))\n"
                             "done\n"
                             "exit 0\n";
  ::chmod(program_.c_str(), 0755);
  std::ofstream(log_).flush();
  set_ip_program(program_);
}

FakeIp::~FakeIp() {
  set_ip_program("ip");
  std::error_code ec;
  // The error_code form reports a failed removal without throwing, which a destructor must not do.
  std::filesystem::remove_all(dir_, ec);
}

void FakeIp::on(const std::string& pattern, const std::string& out, int code,
                const std::string& err) {
  rules_.push_back({pattern, out, err, code});
  write_rules();
}

void FakeIp::route_get(const std::string& address, const std::string& dev,
                       const std::string& gateway) {
  std::string json = "[{\"dst\":\"" + address + "\",";
  if (!gateway.empty()) json += "\"gateway\":\"" + gateway + "\",";
  json += "\"dev\":\"" + dev + "\",\"flags\":[],\"uid\":0,\"cache\":[]}]";
  // The leading `*` lets one rule match with or without `-6` in front.
  on("*-j route get " + address, json);
}

void FakeIp::write_rules() const {
  // Numbers must run from 0 without a gap, since the script stops at the first missing .pat file.
  for (size_t i = 0; i < rules_.size(); ++i) {
    std::string base = dir_ + "/" + std::to_string(i);
    std::ofstream(base + ".pat") << rules_[i].pattern;
    std::ofstream(base + ".out") << rules_[i].out;
    std::ofstream(base + ".err") << rules_[i].err;
    std::ofstream(base + ".code") << rules_[i].code;
  }
}

std::vector<std::string> FakeIp::calls() const {
  std::vector<std::string> out;
  std::istringstream in(file_text(log_));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> FakeIp::changes() const {
  std::vector<std::string> out;
  for (auto& c : calls())
    if (c.find("-j ") == std::string::npos) out.push_back(c);
  return out;
}

// Empties the log only; the rules keep answering.
void FakeIp::clear_calls() { std::ofstream(log_, std::ios::trunc).flush(); }

}  // namespace velmora::testing
