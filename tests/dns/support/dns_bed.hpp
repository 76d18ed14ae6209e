// A private resolver file and a `resolvectl` stand-in for DNS tests.
//
// The stand-in logs each call (arguments joined by blanks) and, for a subcommand S, exits with
// the status in the file "fail_S" (printing "S failed" on standard error) or sleeps for the
// seconds in "sleep_S" first. Without "present" it behaves as if systemd-resolved were not
// running: "status" fails.
#pragma once

#include <string>
#include <vector>

#include "dns/dns.hpp"

namespace velmora::testing {

class DnsBed {
 public:
  explicit DnsBed(const std::string& original = "# host file\nnameserver 192.168.1.1\nsearch lan");
  ~DnsBed();
  DnsBed(const DnsBed&) = delete;
  DnsBed& operator=(const DnsBed&) = delete;

  void resolved_running(bool yes);
  void fail(const std::string& subcommand, int code = 1);
  void sleep(const std::string& subcommand, int seconds);
  void no_timeout_tool();
  void no_resolvectl();

  std::vector<std::string> calls() const;
  std::string conf() const;  // the resolver file's bytes
  const std::string& conf_path() const { return conf_; }
  const std::string& backup_dir() const { return backup_; }
  const std::string& dir() const { return dir_; }
  const std::string& original() const { return original_; }

  static std::string read(const std::string& path);
  static void write(const std::string& path, const std::string& data);

 private:
  DnsHost host_;
  std::string dir_, conf_, backup_, original_;
};

}  // namespace velmora::testing
