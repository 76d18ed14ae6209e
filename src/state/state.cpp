/*
 * Keeps the record of a tunnel as a JSON file and derives the paths of the files that go with it.
 * A State starts in new_state, is filled in by the with_ functions, and passes through to_json and
 * serialize_state to write_state_locked, which hands the finished text to replace_file. Reading
 * runs the other way: load_state_file fetches the text, parse_strict refuses repeated keys, and
 * parse_state checks the fields through read_record. The writing functions share g_write_mu, so
 * one thread's load, change and write are not mixed with another's.
 */
#include "state/state.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/file.hpp"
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

// What the reader says about a JSON value it did not expect.
std::string describe(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null:
      return "null";
    case ojson::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case ojson::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case ojson::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case ojson::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case ojson::value_t::string:
      // Dumping the string again adds the quotes and escapes, so a line break inside the value
      // cannot split the error message.
      return fmt::format("string {}", ojson(v.get<std::string>()).dump());
    case ojson::value_t::array:
      return "sequence";
    case ojson::value_t::object:
      return "map";
    default:
      return "value";
  }
}

[[noreturn]] void wrong_type(const ojson& v, std::string_view expected) {
  throw Error(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

template <class U>
U read_unsigned(const ojson& v, std::string_view name) {
  // The parser stores integers from 0 up as unsigned and negative ones as signed, so the two
  // branches split by sign. For U = uint32_t, 4294967295 passes, 4294967296 fails the limit, and
  // -1 falls to the second branch. A number with a fraction, such as 1.5, is a wrong type.
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x > std::numeric_limits<U>::max())
      throw Error(fmt::format("invalid value: integer `{}`, expected {}", x, name));
    return static_cast<U>(x);
  }
  if (v.is_number_integer()) {
    throw Error(fmt::format("invalid value: integer `{}`, expected {}", v.get<int64_t>(), name));
  }
  wrong_type(v, name);
}

std::string read_string(const ojson& v) {
  if (!v.is_string()) wrong_type(v, "a string");
  return v.get<std::string>();
}

// A null pointer means that the key was missing, and a JSON null means that it was given without a
// value; both read as none.
std::optional<std::string> read_opt_string(const ojson* v) {
  if (!v || v->is_null()) return std::nullopt;
  return read_string(*v);
}

bool read_bool(const ojson& v) {
  if (!v.is_boolean()) wrong_type(v, "a boolean");
  return v.get<bool>();
}

// The members of a record given as an object or as an array of its values in member order.
// `strict`: a key outside `fields` is an error (else it is skipped). `aliases` maps another
// accepted key onto a field. The result holds one slot per field, null when missing.
struct Fields {
  // These point into the parsed document and own nothing, so the document must outlive the Fields.
  std::vector<const ojson*> slot;
  const ojson* operator[](size_t i) const { return slot[i]; }
};

Fields read_record(const ojson& v, std::string_view record, const std::vector<std::string>& fields,
                   bool strict, const std::vector<std::pair<std::string, size_t>>& aliases = {},
                   const std::vector<std::string>& listed = {}) {
  Fields out;
  out.slot.assign(fields.size(), nullptr);
  if (v.is_array()) {
    // An array carries no names, so its length must match exactly: optional members need a null in
    // their place, and adding a field changes the length that is accepted.
    if (v.size() != fields.size()) {
      throw Error(fmt::format("invalid length {}, expected {} with {} elements", v.size(), record,
                              fields.size()));
    }
    for (size_t i = 0; i < fields.size(); ++i) out.slot[i] = &v[i];
    return out;
  }
  if (!v.is_object()) wrong_type(v, record);
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    // The field count serves as "no match", since valid indexes end one below it.
    size_t idx = fields.size();
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i] == key) idx = i;
    for (const auto& [alias, target] : aliases)
      if (alias == key) idx = target;
    if (idx == fields.size()) {
      if (!strict) continue;
      std::string expected;
      // The message uses `listed` and not `fields`, so that it can show accepted aliases as well.
      for (size_t i = 0; i < listed.size(); ++i)
        expected += fmt::format("{}`{}`", i ? ", " : "", listed[i]);
      throw Error(fmt::format("unknown field `{}`, expected one of {}", key, expected));
    }
    // Catches a field given under its name and its alias together. A null value fills the slot
    // too, since the slot holds the address of the value, so such a pair is noticed even when one
    // of them is null.
    if (out.slot[idx]) throw Error(fmt::format("duplicate field `{}`", fields[idx]));
    out.slot[idx] = &it.value();
  }
  return out;
}

// Checks presence alone. A key given as null passes here and is refused by the typed reader, so
// `"pid": null` reports a wrong type and not a missing field.
const ojson& required(const Fields& f, size_t i, const std::vector<std::string>& names) {
  if (!f[i]) throw Error(fmt::format("missing field `{}`", names[i]));
  return *f[i];
}

std::optional<DnsState> read_dns(const ojson* v) {
  if (!v || v->is_null()) return std::nullopt;
  static const std::vector<std::string> names = {"tun", "method", "backup", "server", "path"};
  // The indexes below follow the order of `names`, so a new member needs both changed together.
  // Unknown keys are skipped in this nested record, whereas parse_state refuses them at the top
  // level.
  Fields f = read_record(*v, "struct DnsState", names, false);
  DnsState d;
  d.tun = read_string(required(f, 0, names));
  d.method = read_string(required(f, 1, names));
  d.backup = read_opt_string(f[2]);
  d.server = read_string(required(f, 3, names));
  d.path = read_opt_string(f[4]);
  return d;
}

std::optional<FilterState> read_filter(const ojson* v) {
  if (!v || v->is_null()) return std::nullopt;
  static const std::vector<std::string> names = {"mode", "cgroups"};
  Fields f = read_record(*v, "struct FilterState", names, false);
  FilterState out;
  out.mode = read_string(required(f, 0, names));
  const ojson& list = required(f, 1, names);
  if (!list.is_array()) wrong_type(list, "a sequence");
  // An empty list is valid and gives no cgroups, but one element that is not a string rejects the
  // whole record.
  for (const auto& c : list) out.cgroups.push_back(read_string(c));
  return out;
}

std::optional<IsolateState> read_isolate(const ojson* v) {
  if (!v || v->is_null()) return std::nullopt;
  static const std::vector<std::string> names = {"socket", "holder_pid", "tun"};
  Fields f = read_record(*v, "struct IsolateState", names, false);
  IsolateState out;
  out.socket = read_string(required(f, 0, names));
  out.holder_pid = read_unsigned<uint32_t>(required(f, 1, names), "u32");
  out.tun = read_string(required(f, 2, names));
  return out;
}

// Parses JSON text, refusing a key given twice in one object.
ojson parse_strict(std::string_view text) {
  // A stack with one key set for each object that is open at this point of the parse. The same key
  // in different objects is therefore fine: `tun` appears at the top level and again inside `dns`.
  std::vector<std::set<std::string>> keys;
  std::optional<std::string> duplicate;
  ojson::parser_callback_t cb = [&](int, ojson::parse_event_t ev, ojson& parsed) {
    switch (ev) {
      case ojson::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case ojson::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case ojson::parse_event_t::key:
        // Repeats have to be caught during the parse, because the finished object holds a key
        // once. The first one is remembered and reported after the parse, so a syntax error later
        // in the text takes precedence.
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && !duplicate)
          duplicate = parsed.get<std::string>();
        break;
      default:
        break;
    }
    // True keeps the value in the document; the callback only watches.
    return true;
  };
  ojson doc;
  try {
    doc = ojson::parse(text.begin(), text.end(), cb);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  if (duplicate) throw Error(fmt::format("duplicate field `{}`", *duplicate));
  return doc;
}

}  // namespace

State parse_state(std::string_view text) {
  ojson doc = parse_strict(text);
  static const std::vector<std::string> names = {"pid",     "tun",       "started", "dns",
                                                 "filter",  "isolate",   "privilege", "mode",
                                                 "profile", "ready"};
  // Differs from `names` by the alias `netns`, which has no slot of its own: it maps to slot 5,
  // `isolate`. Keeping it out of `names` leaves the array form at ten elements.
  static const std::vector<std::string> listed = {"pid",    "tun",     "started",   "dns",
                                                  "filter", "isolate", "netns",     "privilege",
                                                  "mode",   "profile", "ready"};
  if (doc.is_object() && doc.contains("isolate") && doc.contains("netns")) {
    throw Error("duplicate field `isolate`");
  }
  Fields f = read_record(doc, "struct State", names, true, {{"netns", 5}}, listed);
  State s;
  // Slots are read in order, so the first bad field decides the error. Pid, tun, started and ready
  // must be present; the readers for slots 3 to 8 accept a missing key.
  s.pid = read_unsigned<uint32_t>(required(f, 0, names), "u32");
  s.tun = read_string(required(f, 1, names));
  s.started = read_unsigned<uint64_t>(required(f, 2, names), "u64");
  s.dns = read_dns(f[3]);
  s.filter = read_filter(f[4]);
  s.isolate = read_isolate(f[5]);
  s.privilege = read_opt_string(f[6]);
  s.mode = read_opt_string(f[7]);
  s.profile = read_opt_string(f[8]);
  s.ready = read_bool(required(f, 9, names));
  return s;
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
