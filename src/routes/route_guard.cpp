#include "routes/route_guard.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"
#include "common/private_files.hpp"

namespace velmora {

namespace {
constexpr std::string_view kTarget = "velmora::routes";

std::mutex g_program_mu;
std::string g_ip_program = "ip";
}  // namespace

void set_ip_program(std::string program) {
  std::lock_guard lk(g_program_mu);
  g_ip_program = std::move(program);
}

std::string ip_program() {
  std::lock_guard lk(g_program_mu);
  return g_ip_program;
}

std::string join_args(const ArgList& args) { return join(args, " "); }

proc::Output run_tool(const std::string& program, const ArgList& args,
                      std::string_view start_context) {
  proc::Command cmd;
  cmd.program = program;
  cmd.args = args;
  // run_undo_list looks for English error texts, so the messages must not follow the user's
  // locale.
  cmd.env_set = {{"LC_ALL", "C"}};
  // A terminal's second Ctrl-C must not cut an undo short.
  cmd.new_process_group = true;
  try {
    return proc::run_output_blocking(cmd);
  } catch (const Error& e) {
    // The outermost text of the caught error gives way to `start_context`; the causes below it
    // stay.
    throw Error(std::string(start_context), cause_of(e));
  }
}

proc::Output run_ip(const ArgList& args, std::string_view start_context) {
  return run_tool(ip_program(), args, start_context);
}

// ---- RouteGuard ----

RouteGuard::RouteGuard(std::string journal_path) : journal_(std::move(journal_path)) {}

// A moved-from optional still holds a value. Without the reset the destructor of `o` would delete
// the journal that now belongs to this guard.
RouteGuard::RouteGuard(RouteGuard&& o) noexcept
    : undo_(std::move(o.undo_)), journal_(std::move(o.journal_)) {
  o.undo_.clear();
  o.journal_.reset();
}

RouteGuard& RouteGuard::operator=(RouteGuard&& o) noexcept {
  if (this != &o) {
    // This guard's own changes are undone while `journal_` still names its own file. Assigning
    // first would lose the old entries and leave their routes in place.
    undo_routes(*this);
    undo_ = std::move(o.undo_);
    journal_ = std::move(o.journal_);
    o.undo_.clear();
    o.journal_.reset();
  }
  return *this;
}

RouteGuard::~RouteGuard() {
  // An exception that left the destructor would end the program. After an earlier undo_routes()
  // the list is empty, so no command runs a second time.
  try {
    undo_routes(*this);
  } catch (...) {
  }
}

void RouteGuard::record(ArgList undo) {
  undo_.push_back(std::move(undo));
  write_journal();
}

std::vector<ArgList> RouteGuard::take() {
  std::vector<ArgList> out;
  // The swap leaves the guard empty, so a second release finds nothing to run.
  out.swap(undo_);
  return out;
}

void RouteGuard::write_journal() const {
  if (!journal_) return;
  // The route has already changed when this runs, so a failed write is only a warning: the entry
  // is still in memory and is undone at release. The file has the form {"undo": [["route", "del",
  // ...], ...]}, oldest entry first, as replay_route_journal reads it.
  try {
    nlohmann::json j = nlohmann::json::object();
    j["undo"] = undo_;
    ensure_private_dir(parent_path(*journal_));
    replace_file(*journal_, j.dump(2) + "\n", 0600);
  } catch (...) {
    log::warn(kTarget, "cannot record route changes in {}: {:#}", *journal_, current_error());
  }
}

void RouteGuard::remove_journal() const {
  if (journal_) ::unlink(journal_->c_str());
}

// ---- running and undoing ----

void run_ip_recorded(RouteGuard& guard, ArgList args, ArgList undo) {
  proc::Output o = run_ip(args);
  if (!o.status.success()) {
    throw Error(fmt::format("ip {}: {}", join_args(args), lossy_trimmed(o.err)));
  }
  log::debug(kTarget, "ip {}", join_args(args));
  guard.record(std::move(undo));
}

ArgList undo_of(const ArgList& args) {
  ArgList copy = args;
  for (auto& a : copy) {
    if (a == "add" || a == "replace") {
      a = "del";
      break;
    }
  }
  return copy;
}

void run_ip_with_undo(RouteGuard& guard, ArgList args) {
  // Must be built before `args` is moved away in the next call.
  ArgList undo = undo_of(args);
  run_ip_recorded(guard, std::move(args), std::move(undo));
}

namespace {
// Runs the entries newest first. `quiet_gone`: an entry whose object is already gone with its
// device is reported at DEBUG level only (replays after a crash meet many of them).
void run_undo_list(const std::vector<ArgList>& entries, bool quiet_gone) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string joined = join_args(*it);
    try {
      proc::Output o = run_ip(*it);
      if (o.status.success()) {
        log::debug(kTarget, "cleanup ip {}", joined);
        continue;
      }
      std::string err = lossy_trimmed(o.err);
      bool gone = err.find("No such process") != std::string::npos ||
                  err.find("Cannot find device") != std::string::npos ||
                  err.find("No such device") != std::string::npos;
      if (quiet_gone && gone)
        log::debug(kTarget, "cleanup ip {}: {}", joined, err);
      else
        log::warn(kTarget, "cleanup ip {}: {}", joined, err);
    } catch (const Error& e) {
      const auto& c = e.chain();
      log::warn(kTarget, "cleanup ip {}: {}", joined, c.size() > 1 ? c[1] : c[0]);
    }
  }
}
}  // namespace

void undo_routes(RouteGuard& guard, bool device_closed) {
  // The journal stays on disk until the commands have run, so a process killed halfway still
  // leaves a record to replay.
  std::vector<ArgList> entries = guard.take();
  // After the TUN device has closed, its routes and addresses went with it: DEBUG events.
  if (!entries.empty()) run_undo_list(entries, device_closed);
  guard.remove_journal();
}

namespace {

bool is_number(std::string_view s) {
  // Ten digits are enough for 4294967295, the largest 32-bit value.
  return !s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_word(std::string_view s) {
  return !s.empty() && s.size() <= 32 &&
         s.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string_view::npos;
}

bool is_ifname(std::string_view s) {
  // Linux interface names have at most 15 bytes plus the closing zero. A leading '-' is refused
  // because `ip` could take the name for an option.
  if (s.empty() || s.size() > 15 || s == "." || s == ".." || s.front() == '-') return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == ':' || u <= ' ' || u >= 0x7f) return false;
  }
  return true;
}

bool is_address(std::string_view s, bool v6) {
  auto a = IpAddr::parse(s);
  return a && a->is_v6() == v6;
}

bool is_destination(std::string_view s, bool v6) {
  if (s == "default") return true;
  if (is_address(s, v6)) return true;
  auto n = IpNet::parse(s);
  return n && n->is_v6() == v6;
}

}  // namespace

bool is_route_undo_entry(const ArgList& entry) {
  size_t i = 0;
  const bool v6 = !entry.empty() && entry[0] == "-6";
  if (v6) ++i;
  // Gives an empty view past the end. That matches no keyword and no value check, so short entries
  // are rejected without a bounds test at each use.
  auto at = [&](size_t k) -> std::string_view {
    return k < entry.size() ? std::string_view(entry[k]) : std::string_view();
  };
  if (at(i) == "addr") {
    auto n = IpNet::parse(at(i + 2));
    return entry.size() == i + 5 && at(i + 1) == "del" && n && n->is_v6() == v6 &&
           at(i + 3) == "dev" && is_ifname(at(i + 4));
  }
  if (at(i) != "route" || (at(i + 1) != "del" && at(i + 1) != "replace")) return false;
  // From here `i` walks over the entry. For ["-6", "route", "del", "default", "dev", "tun0",
  // "metric", "50"] it is 3 at "default", 4 at "dev", 6 at "metric" and 8 at the end, which
  // accepts the entry.
  i += 2;
  static constexpr std::string_view kTypes[] = {"unreachable", "blackhole", "prohibit", "throw"};
  for (auto t : kTypes) {
    if (at(i) == t) {
      ++i;
      break;
    }
  }
  if (!is_destination(at(i), v6)) return false;
  ++i;
  std::vector<std::string_view> seen;
  while (i < entry.size()) {
    std::string_view key = at(i);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return false;
    seen.push_back(key);
    if (key == "onlink") {
      ++i;
      continue;
    }
    if (i + 1 >= entry.size()) return false;
    std::string_view value = at(i + 1);
    // Stays false for a key that no branch below knows, so unknown options reject the whole entry.
    bool ok = false;
    if (key == "via" || key == "src")
      ok = is_address(value, v6);
    else if (key == "dev")
      ok = is_ifname(value);
    else if (key == "proto" || key == "scope")
      ok = is_word(value);
    else if (key == "metric" || key == "table")
      ok = is_number(value);
    if (!ok) return false;
    i += 2;
  }
  return true;
}

size_t replay_route_journal(const std::string& journal_path) {
  std::vector<ArgList> entries;
  try {
    auto text = read_trusted_file(journal_path);
    if (!text) return 0;
    auto j = nlohmann::json::parse(*text);
    entries = j.at("undo").get<std::vector<ArgList>>();
  } catch (...) {
    // The unusable file is deleted as well, so the next start does not stumble over it again.
    log::warn(kTarget, "ignoring unreadable route record {}: {:#}", journal_path,
              current_error());
    ::unlink(journal_path.c_str());
    return 0;
  }
  std::vector<ArgList> ours;
  for (auto& e : entries) {
    if (is_route_undo_entry(e))
      ours.push_back(std::move(e));
    else
      log::warn(kTarget, "ignoring an entry of {} that is not a route change of ours: {}",
                journal_path, join_args(e));
  }
  entries = std::move(ours);
  if (!entries.empty()) {
    log::info(kTarget, "undoing {} route changes left by a stopped tunnel ({})", entries.size(),
              journal_path);
    // The device of a killed run is normally gone and its routes with it, so such failures are
    // logged quietly.
    run_undo_list(entries, true);
  }
  ::unlink(journal_path.c_str());
  // Counts the entries that were tried, including those whose command failed.
  return entries.size();
}

// ---- lookup ----

RouteLookup lookup_route(const IpAddr& address) {
  ArgList args;
  if (address.is_v6()) args.push_back("-6");
  for (const char* w : {"-j", "route", "get"}) args.emplace_back(w);
  args.push_back(address.to_string());
  proc::Output o = run_ip(args, "run ip -j route get");
  if (!o.status.success()) {
    throw Error(fmt::format("ip route get {}: {}", address.to_string(), lossy_trimmed(o.err)));
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(o.out);
  } catch (const std::exception& e) {
    throw Error("parse ip -j route get", Error(e.what()));
  }
  if (!doc.is_array() || doc.empty()) throw Error("ip route get: empty result");
  const auto& first = doc.front();
  if (!first.is_object() || !first.contains("dev") || !first["dev"].is_string()) {
    throw Error("ip route get: no dev");
  }
  RouteLookup r;
  r.dev = first["dev"].get<std::string>();
  if (first.contains("gateway") && first["gateway"].is_string()) {
    r.gateway = first["gateway"].get<std::string>();
  }
  return r;
}

}  // namespace velmora
