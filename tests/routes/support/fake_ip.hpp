// A stand-in for `ip`: a small script that logs every call (its arguments joined by blanks,
// one line per call) and answers from a table of rules, so tests see the exact argument lists.
#pragma once

#include <string>
#include <vector>

namespace velmora::testing {

class FakeIp {
 public:
  // Installs the stand-in as the `ip` program; the destructor restores "ip" and removes it.
  FakeIp();
  ~FakeIp();
  FakeIp(const FakeIp&) = delete;
  FakeIp& operator=(const FakeIp&) = delete;

  // A call whose joined arguments match the shell pattern `pattern` prints `out` and `err` and
  // exits with `code`. The first matching rule wins; without one, the call succeeds silently.
  void on(const std::string& pattern, const std::string& out, int code = 0,
          const std::string& err = "");
  // Shortcut: `ip [-6] -j route get ADDRESS` answers with one route.
  void route_get(const std::string& address, const std::string& dev,
                 const std::string& gateway = "");

  std::vector<std::string> calls() const;
  // The calls that change something (no "-j" listings or lookups).
  std::vector<std::string> changes() const;
  void clear_calls();
  const std::string& dir() const { return dir_; }
  const std::string& program() const { return program_; }

 private:
  void write_rules() const;
  struct Rule {
    std::string pattern, out, err;
    int code;
  };
  std::vector<Rule> rules_;
  std::string dir_, program_, log_;
};

}  // namespace velmora::testing
