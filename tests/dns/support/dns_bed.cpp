/*
 * Gives a DNS test its own temporary directory holding a resolver file and a shell script in place
 * of resolvectl, and installs both paths through set_dns_host. Small marker files steer the
 * script, which looks for them at each run, so a test can change its behaviour between calls.
 * Destruction installs a default DnsHost before the directory goes, so no setting is left pointing
 * at deleted paths.
 */
#include "dns/support/dns_bed.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmora::testing {

std::string DnsBed::read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  // A missing or empty file gives an empty string, since the failed insertion leaves the stream's
  // text empty.
  ss << f.rdbuf();
  return ss.str();
}

void DnsBed::write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

DnsBed::DnsBed(const std::string& original) : original_(original) {
  char tmpl[] = "/tmp/velmora-dns-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  conf_ = dir_ + "/etc/resolv.conf";
  backup_ = dir_ + "/state";
  std::filesystem::create_directories(dir_ + "/etc");
  write(conf_, original_);
  const std::string prog = dir_ + "/resolvectl";
  // Logging comes first, so calls that then fail or sleep are recorded too. After fail("dns", 3),
  // running it with dns eth0 logs "dns eth0", prints "dns failed" and exits with 3.
  write(prog,
        "#!/bin/sh\n"
        "d=\"$(dirname \"$0\")\"\n"
        "printf '%s\\n' \"$*\" >> \"$d/calls\"\n"
        "sub=\"$1\"\n"
        "[ \"$sub\" = status ] && [ ! -f \"$d/present\" ] && { echo 'not running' >&2; exit 1; }\n"
        "[ -f \"$d/sleep_$sub\" ] && sleep \"$(cat \"$d/sleep_$sub\")\"\n"
        "[ -f \"$d/fail_$sub\" ] && { echo \"$sub failed\" >&2; exit \"$(cat \"$d/fail_$sub\")\"; }\n"
        "exit 0\n");
  ::chmod(prog.c_str(), 0755);
  write(dir_ + "/calls", "");
  host_.resolv_conf = conf_;
  host_.resolvectl = prog;
  host_.timeout = "timeout";
  set_dns_host(host_);
}

DnsBed::~DnsBed() {
  set_dns_host(DnsHost{});
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void DnsBed::resolved_running(bool yes) {
  if (yes)
    write(dir_ + "/present", "");
  else
    ::unlink((dir_ + "/present").c_str());
}

void DnsBed::fail(const std::string& sub, int code) {
  write(dir_ + "/fail_" + sub, std::to_string(code));
}

void DnsBed::sleep(const std::string& sub, int seconds) {
  write(dir_ + "/sleep_" + sub, std::to_string(seconds));
}

void DnsBed::no_timeout_tool() {
  host_.timeout = dir_ + "/no-such-timeout";
  set_dns_host(host_);
}

void DnsBed::no_resolvectl() {
  host_.resolvectl = dir_ + "/no-such-resolvectl";
  set_dns_host(host_);
}

std::vector<std::string> DnsBed::calls() const {
  std::vector<std::string> out;
  std::istringstream in(read(dir_ + "/calls"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string DnsBed::conf() const { return read(conf_); }

}  // namespace velmora::testing
