#include "state/state.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/jsonline.hpp"
#include "config/config.hpp"
#include "common/strings.hpp"
#include "common/private_files.hpp"

namespace velmora {

using ojson = nlohmann::ordered_json;

// ---- places ----

std::string build_state_path(const std::string& root, const std::optional<std::string>& instance) {
  if (!instance) return join_path(root, "state.json");
  return join_path(join_path(root, "instances"), *instance + ".json");
}

// Shares folder and stem with the state file: instance t1 has instances/t1.json and
// instances/t1.undo. list_instances tells them apart by the ending.
std::string build_route_journal_path(const std::string& root,
                                     const std::optional<std::string>& instance) {
  if (!instance) return join_path(root, "routes.undo");
  return join_path(join_path(root, "instances"), *instance + ".undo");
}

std::string build_dns_backup_dir(const std::string& root,
                                 const std::optional<std::string>& instance) {
  // The unnamed run gets the root itself, so its backups lie beside state.json, while a named
  // instance has a folder of its own.
  if (!instance) return root;
  return join_path(join_path(root, "instances"), *instance + ".dns");
}

void check_state_root(const std::string& root) {
  // The rule binds root alone; for other users the folder is accepted without a look at its owner
  // or mode.
  if (::geteuid() != 0) return;
  if (auto fault = root_only_path_fault(root)) {
    throw Error(fmt::format(
        "unsafe state folder {}: {}; as root velmora keeps tunnel state only in a folder that "
        "no one but root can change (set state_dir to such a folder or leave it unset for {})",
        root, *fault, kRootStateRoot));
  }
}

StateLocation state_location(const Config& config) {
  return StateLocation{config.state_dir, config.instance};
}

// ---- builders ----

State new_state(std::string tun, std::optional<DnsState> dns, std::optional<FilterState> filter) {
  State s;
  s.pid = static_cast<uint32_t>(::getpid());
  s.tun = std::move(tun);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge start
  // time; it is stored as 0 instead.
  s.started = secs < 0 ? 0 : static_cast<uint64_t>(secs);
  s.dns = std::move(dns);
  s.filter = std::move(filter);
  return s;
}

bool held_by_daemon(const State& s) { return s.privilege && *s.privilege == kPrivilegeDaemon; }

bool held_by_root_run(const State& s) { return !s.privilege || *s.privilege == kPrivilegeRoot; }

// Takes and returns the State by value, so these calls can be nested around new_state without
// touching a State the caller still holds.
State with_privilege(State s, std::string privilege) {
  s.privilege = std::move(privilege);
  return s;
}
State with_mode(State s, std::string mode) {
  s.mode = std::move(mode);
  return s;
}
State with_profile(State s, std::optional<std::string> profile) {
  s.profile = std::move(profile);
  return s;
}

// ---- writing ----

namespace {
ojson opt_text(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

ojson opt_path(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  // A path may hold arbitrary bytes, but JSON text must be UTF-8. Checking here names the path as
  // the cause, before dump would fail with a general message.
  if (!is_valid_utf8(*v)) throw Error("path contains invalid UTF-8 characters");
  return *v;
}

ojson to_json(const State& s) {
  // An ordered object keeps the order of insertion, so the file lists its members in the same
  // order as `names` in parse_state.
  ojson j = ojson::object();
  j["pid"] = s.pid;
  j["tun"] = s.tun;
  j["started"] = s.started;
  if (s.dns) {
    ojson d = ojson::object();
    d["tun"] = s.dns->tun;
    d["method"] = s.dns->method;
    d["backup"] = opt_path(s.dns->backup);
    d["server"] = s.dns->server;
    d["path"] = opt_path(s.dns->path);
    j["dns"] = std::move(d);
  } else {
    // An absent part is written as null rather than left out; read_dns and its siblings treat both
    // the same.
    j["dns"] = nullptr;
  }
  if (s.filter) {
    ojson f = ojson::object();
    f["mode"] = s.filter->mode;
    f["cgroups"] = ojson::array();
    for (const auto& c : s.filter->cgroups) f["cgroups"].push_back(c);
    j["filter"] = std::move(f);
  } else {
    j["filter"] = nullptr;
  }
  if (s.isolate) {
    ojson i = ojson::object();
    if (!is_valid_utf8(s.isolate->socket)) throw Error("path contains invalid UTF-8 characters");
    i["socket"] = s.isolate->socket;
    i["holder_pid"] = s.isolate->holder_pid;
    i["tun"] = s.isolate->tun;
    j["isolate"] = std::move(i);
  } else {
    j["isolate"] = nullptr;
  }
  j["privilege"] = opt_text(s.privilege);
  j["mode"] = opt_text(s.mode);
  j["profile"] = opt_text(s.profile);
  j["ready"] = s.ready;
  return j;
}
}  // namespace

std::string serialize_state(const State& s) {
  try {
    // Strings that to_json does not check, such as `tun`, are checked by dump, which throws on
    // invalid UTF-8. The last handler turns that into an Error, so callers have one type to catch.
    return to_json(s).dump(2);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

namespace {
// One mutex for all locations. It orders the threads of this process and does nothing against
// another process. It is not recursive, so code that holds it must call write_state_locked and not
// write_state.
std::mutex g_write_mu;
}

namespace {
// The write itself; the caller holds g_write_mu.
void write_state_locked(const State& s, const StateLocation& loc) {
  const std::string target = build_state_path(loc.root, loc.instance);
  ensure_private_dir(loc.root);
  if (::geteuid() != 0) (void)::chmod(loc.root.c_str(), 0700);
  const std::string parent = parent_path(target);
  // The parent differs from the root for a named instance, whose file sits in "instances"; that
  // folder is made after the root that contains it.
  if (parent != loc.root) ensure_private_dir(parent);
  std::string text;
  // The text is complete before replace_file is called, so a State that cannot be serialized
  // leaves the existing file as it was.
  try {
    text = serialize_state(s);
  } catch (...) {
    throw current_error().context("serialize state");
  }
  replace_file(target, text, 0644);
}
}  // namespace

void write_state(const State& s, const StateLocation& loc) {
  std::lock_guard lk(g_write_mu);
  write_state_locked(s, loc);
}

// The mutex is held from the load to the write, so a change made by another thread in between
// cannot be lost. `change` runs under it and must not call back into the writing functions, or the
// thread would block on itself. A missing file gives false and is not created; a file that does
// not parse throws and stays untouched.
bool update_state_file(const StateLocation& loc, const std::function<void(State&)>& change) {
  std::lock_guard lk(g_write_mu);
  auto current = load_state_file(build_state_path(loc.root, loc.instance));
  if (!current) return false;
  change(*current);
  write_state_locked(*current, loc);
  return true;
}

void mark_state_ready(const State& ready, const StateLocation& loc) {
  std::lock_guard lk(g_write_mu);
  std::optional<State> current;
  // An unreadable or malformed file counts as absent here, so the run can still be marked ready by
  // writing its own record over it.
  try {
    current = load_state_file(build_state_path(loc.root, loc.instance));
  } catch (const Error&) {
  }
  // What was recorded since the run wrote its file (a live update of the application list)
  // stays; only `ready` changes.
  if (current && current->pid == ready.pid && current->started == ready.started) {
    // Pid and start time must both match, because a pid can be reused: a leftover record with pid
    // 812 and started 100 is not taken for a run with pid 812 and started 900.
    current->ready = true;
    write_state_locked(*current, loc);
  } else {
    // No file, a broken one or the record of another run: the caller's State is written whole,
    // with `ready` as the caller set it.
    write_state_locked(ready, loc);
  }
}

void write_state(const State& s, const Config& config) { write_state(s, state_location(config)); }

void remove_state_file(const Config& config) { remove_state_file(state_location(config)); }

void remove_state_file(const StateLocation& loc) {
  ::unlink(build_state_path(loc.root, loc.instance).c_str());
}

// ---- reading ----

namespace {

// Every record may also be the array of all its values; the state itself refuses a key it does
// not know, the records within it skip one.
constexpr auto kStateWording = RecordWording::by_value;
const RecordKind kDnsKind{.name = "struct DnsState",
                          .keys = {"tun", "method", "backup", "server", "path"},
                          .wording = kStateWording,
                          .min_values = 5};
const RecordKind kFilterKind{.name = "struct FilterState",
                             .keys = {"mode", "cgroups"},
                             .wording = kStateWording,
                             .min_values = 2};
const RecordKind kIsolateKind{.name = "struct IsolateState",
                              .keys = {"socket", "holder_pid", "tun"},
                              .wording = kStateWording,
                              .min_values = 3};
const RecordKind kStateKind{.name = "struct State",
                            .keys = {"pid", "tun", "started", "dns", "filter", "isolate",
                                     "privilege", "mode", "profile", "ready"},
                            .wording = kStateWording,
                            .refuse_unknown = true,
                            .aliases = {{"netns", "isolate"}},
                            .min_values = 10};

std::optional<DnsState> read_dns(const JsonRecord& state) {
  auto d = state.opt_record("dns", kDnsKind);
  if (!d) return std::nullopt;
  return DnsState{.tun = d->string("tun"),
                  .method = d->string("method"),
                  .backup = d->opt_string("backup"),
                  .server = d->string("server"),
                  .path = d->opt_string("path")};
}

std::optional<FilterState> read_filter(const JsonRecord& state) {
  auto f = state.opt_record("filter", kFilterKind);
  if (!f) return std::nullopt;
  return FilterState{.mode = f->string("mode"), .cgroups = f->string_list("cgroups")};
}

std::optional<IsolateState> read_isolate(const JsonRecord& state) {
  auto i = state.opt_record("isolate", kIsolateKind);
  if (!i) return std::nullopt;
  return IsolateState{.socket = i->string("socket"),
                      .holder_pid = i->integer<uint32_t>("holder_pid"),
                      .tun = i->string("tun")};
}

}  // namespace

State parse_state(std::string_view text) {
  return read_json_record(text, [](const RecordJson& doc) {
    JsonRecord rec(doc, kStateKind);
    return State{.pid = rec.integer<uint32_t>("pid"),
                 .tun = rec.string("tun"),
                 .started = rec.integer<uint64_t>("started"),
                 .dns = read_dns(rec),
                 .filter = read_filter(rec),
                 .isolate = read_isolate(rec),
                 .privilege = rec.opt_string("privilege"),
                 .mode = rec.opt_string("mode"),
                 .profile = rec.opt_string("profile"),
                 .ready = rec.boolean("ready")};
  });
}

std::optional<State> load_state_file(const std::string& path) {
  struct stat st {};
  // Any failure of stat gives none, so a path that may not be searched looks the same as a missing
  // file.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::optional<std::string> text;
  try {
    // Root acts on a record only inside a folder that no one else can change (check_state_root),
    // which no file of another user can enter; reading one elsewhere is harmless.
    text = read_file_if_exists(path);
  } catch (const Error& e) {
    // Keeps just the last message of the chain, so that the path is named once, by the new outer
    // error.
    throw Error(fmt::format("read {}", path), Error(e.chain().back()));
  }
  // The file can vanish between the stat and the read, for instance when a run ends and removes
  // it.
  if (!text) return std::nullopt;
  if (!is_valid_utf8(*text)) {
    throw Error(fmt::format("read {}", path), Error("stream did not contain valid UTF-8"));
  }
  try {
    return parse_state(*text);
  } catch (const Error& e) {
    throw Error(fmt::format("parse {}", path), e);
  }
}

std::optional<State> load_state_from_root(const std::string& root) {
  return load_state_file(join_path(root, "state.json"));
}

std::string instance_name(const std::string& path) {
  std::string name = file_name(path);
  auto dot = name.rfind('.');
  // Cuts the last ending only: "instances/t1.json" gives "t1" and "a.b.json" gives "a.b". A
  // leading dot is no ending, so ".json" stays whole instead of becoming an empty name.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return is_valid_utf8(name) ? name : "-";
}

std::vector<std::pair<std::string, State>> list_instances(const std::string& root) {
  std::vector<std::pair<std::string, State>> out;
  const std::string dir = join_path(root, "instances");
  DIR* d = ::opendir(dir.c_str());
  // A missing folder means that no named instance was recorded, so the list is empty and nothing
  // is thrown.
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    auto dot = name.rfind('.');
    // Passes over the locks, journals and backup folders that share this folder, and over a bare
    // ".json", which has no instance name.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    std::string path = join_path(dir, name);
    try {
      // The full path is kept beside each State. A file that fails to load is skipped, so one
      // damaged record does not hide the other instances.
      if (auto s = load_state_file(path)) out.emplace_back(path, std::move(*s));
    } catch (const Error&) {
    }
  }
  ::closedir(d);
  // Oldest first. Start times are whole seconds, so ties can occur; they keep the order in which
  // the folder was read.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second.started < b.second.started; });
  return out;
}

}  // namespace velmora
