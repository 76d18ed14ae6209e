#include "appfilter/filter.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "common/file.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"
#include "config/app_selection.hpp"
#include "routes/operations.hpp"

namespace velmora {

namespace {

constexpr std::string_view kTarget = "velmora::appfilter";

// Guards the two settings below; their getters return copies, so no reference is used outside the
// lock.
std::mutex g_settings_mu;
std::string g_cgroup_root = "/sys/fs/cgroup";
std::string g_nft_program = "nft";

// Drops exceptions and the exit status alike, since clean-up often deletes a rule or route that is
// not there.
void ignore(const ArgList& args) {
  try {
    (void)run_ip(args);
  } catch (...) {
  }
}

// Joins the paths that have no id, which are the ones not found. Both vectors are read by the same
// index, so `ids` must be at least as long as `cgroups`.
std::string present_paths(const std::vector<CgroupPath>& cgroups,
                          const std::vector<std::optional<uint64_t>>& ids) {
  std::vector<std::string> missing;
  for (size_t i = 0; i < cgroups.size(); ++i)
    if (!ids[i]) missing.push_back(cgroups[i].path);
  return join(missing, ", ");
}

}  // namespace

FilterCgroups FilterShared::snapshot() {
  std::lock_guard lk(cgroups_mu);
  return cgroups;
}

void set_cgroup_root(std::string root) {
  std::lock_guard lk(g_settings_mu);
  g_cgroup_root = std::move(root);
}
std::string cgroup_root() {
  std::lock_guard lk(g_settings_mu);
  return g_cgroup_root;
}
void set_nft_program(std::string program) {
  std::lock_guard lk(g_settings_mu);
  g_nft_program = std::move(program);
}
std::string nft_program() {
  std::lock_guard lk(g_settings_mu);
  return g_nft_program;
}

std::string_view filter_mode_word(AppsMode mode) { return mode == AppsMode::deny ? "deny" : "allow"; }

std::optional<uint64_t> read_cgroup_id(const std::string& root, const std::string& path) {
  // An empty path would otherwise name the root folder itself and return its id.
  if (path.empty()) return std::nullopt;
  const std::string dir = root + "/" + path;
  if (auto text = try_read_file(dir + "/cgroup.id")) {
    std::string_view t = trim(*text);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    // UINT64_MAX has 20 digits, so anything longer cannot fit; 20 digits may still overflow, which
    // the loop detects.
    if (!t.empty() && t.size() <= 20 && t.find_first_not_of("0123456789") == std::string::npos) {
      unsigned long long v = 0;
      bool overflow = false;
      for (char c : t) {
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, as the unsigned product would wrap silently. With v =
        // 1844674407370955161, the digit 5 just fits UINT64_MAX, while 6 lowers the limit to
        // 1844674407370955160 and sets the flag.
        if (v > (UINT64_MAX - d) / 10) overflow = true;
        v = v * 10 + d;
      }
      if (!overflow) return static_cast<uint64_t>(v);
    }
  }
  struct stat st {};
  // Also reached when cgroup.id exists but does not parse or overflows. Something other than a
  // folder at this path counts as absent.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return static_cast<uint64_t>(st.st_ino);
  return std::nullopt;
}

PresentCgroups split_present_cgroups(const std::string& root,
                                     const std::vector<CgroupPath>& cgroups) {
  PresentCgroups out;
  for (const auto& c : cgroups) {
    auto id = read_cgroup_id(root, c.path);
    if (id) out.present.push_back(c);
    // Pushed for missing cgroups too, so that `ids` stays aligned with the input: with the second
    // of three missing, `present` has two entries and `ids` three, the middle one empty.
    out.ids.push_back(id);
  }
  return out;
}

FilterEntries split_filter_entries(const std::string& root, const std::vector<std::string>& texts) {
  FilterEntries out;
  for (const auto& t : texts) {
    CgroupPath c = parse_cgroup_path(t);
    if (c.level == 1 && !is_top_level_cgroup(c.path, root)) {
      if (std::find(out.words.begin(), out.words.end(), c.path) == out.words.end())
        out.words.push_back(std::move(c.path));
    } else if (std::find(out.selected.begin(), out.selected.end(), c) == out.selected.end()) {
      out.selected.push_back(std::move(c));
    }
  }
  return out;
}

std::vector<FoundCgroup> find_word_cgroups(const std::string& root, const WordScope& scope,
                                           const std::vector<std::string>& words,
                                           const std::vector<CgroupPath>& selected) {
  std::vector<FoundCgroup> out;
  if (!scope.uid || words.empty()) return out;
  AppsSystem sys;
  sys.proc_root = scope.proc_root;
  sys.cgroup_root = root;
  sys.uid = *scope.uid;
  for (const auto& word : words) {
    for (const auto& text : find_user_app_cgroups(word, sys)) {
      CgroupPath c;
      try {
        c = parse_cgroup_path(text);
      } catch (const Error&) {
        continue;  // a cgroup the ruleset cannot name
      }
      if (std::find(selected.begin(), selected.end(), c) != selected.end()) continue;
      if (std::any_of(out.begin(), out.end(), [&](const FoundCgroup& f) { return f.cgroup == c; }))
        continue;
      if (auto id = read_cgroup_id(root, c.path)) out.push_back(FoundCgroup{std::move(c), *id});
    }
  }
  return out;
}

std::vector<CgroupPath> loaded_cgroups(const PresentCgroups& present,
                                       const std::vector<FoundCgroup>& found) {
  std::vector<CgroupPath> out = present.present;
  for (const auto& f : found) out.push_back(f.cgroup);
  return out;
}

std::string build_nft_script(const std::vector<CgroupPath>& present, uint32_t mark) {
  // Adding the table first makes the delete valid when no table exists; the whole text is one
  // transaction, so the old rules stay until the new ones are in.
  std::string s;
  s += fmt::format("add table inet {}\n", kFilterTable);
  s += fmt::format("delete table inet {}\n", kFilterTable);
  s += fmt::format("add table inet {}\n", kFilterTable);
  s += fmt::format(
      "add chain inet {} output {{ type route hook output priority mangle; policy accept; }}\n",
      kFilterTable);
  // Paths hold only the characters parse_cgroup_path lets through and go in as written: nft
  // takes systemd's "\x2d" escapes literally.
  for (const auto& c : present)
    s += fmt::format("add rule inet {} output socket cgroupv2 level {} \"{}\" meta mark set 0x{:x}\n",
                     kFilterTable, c.level, c.path, mark);
  // An empty `present` still gives a valid script: the table and chain exist but nothing is
  // marked.
  return s;
}

void load_nft_ruleset(const std::vector<CgroupPath>& present, uint32_t mark) {
  run_nft_script(build_nft_script(present, mark), "run nft (required for application filtering)");
}

void run_nft_script(const std::string& script, std::string_view start_context) {
  proc::Command cmd{.program = nft_program(), .args = {"-f", "-"}};
  cmd.env_set = {{"LC_ALL", "C"}};
  proc::Output o;
  try {
    o = proc::run_input_blocking(cmd, script);
  } catch (const Error& e) {
    if (e.message().rfind("write input of ", 0) == 0) throw Error("write nft rules", cause_of(e));
    throw Error(std::string(start_context), cause_of(e));
  }
  if (!o.status.success()) {
    std::string err = lossy_trimmed(o.err);
    if (err.empty()) err = o.status.text();
    throw Error(fmt::format("nft failed: {}", err));
  }
}

void delete_nft_table() {
  try {
    (void)run_tool(nft_program(), {"delete", "table", "inet", kFilterTable}, "run nft");
  } catch (...) {
  }
}

// Adding and deleting share this builder so that a deletion names exactly the rule that was added,
// for example "-6 rule del pref 5357 fwmark 0x5357 lookup 5357".
ArgList build_ip_rule_args(std::string_view action, uint32_t mark, uint32_t table, uint32_t pref,
                           bool ipv6) {
  ArgList a;
  if (ipv6) a.emplace_back("-6");
  a.emplace_back("rule");
  a.emplace_back(action);
  a.emplace_back("pref");
  a.push_back(std::to_string(pref));
  a.emplace_back("fwmark");
  a.push_back(fmt::format("0x{:x}", mark));
  a.emplace_back("lookup");
  a.push_back(std::to_string(table));
  return a;
}

void add_mark_rule(uint32_t mark, uint32_t table, uint32_t pref, bool ipv6) {
  ArgList args = build_ip_rule_args("add", mark, table, pref, ipv6);
  proc::Output o = run_ip(args, "run ip rule add");
  if (!o.status.success())
    throw Error(fmt::format("ip {}: {}", join_args(args), lossy_trimmed(o.err)));
  log::debug(kTarget, "ip {}", join_args(args));
}

void delete_mark_rule(uint32_t mark, uint32_t table, uint32_t pref, bool ipv6) {
  ignore(build_ip_rule_args("del", mark, table, pref, ipv6));
}

void flush_route_table(uint32_t table, bool ipv6) {
  ArgList a;
  if (ipv6) a.emplace_back("-6");
  for (const char* w : {"route", "flush", "table"}) a.emplace_back(w);
  a.push_back(std::to_string(table));
  ignore(a);
}

void purge_filter_names() {
  delete_nft_table();
  // Covers both modes and both families, because leftovers may come from a run with other
  // settings. Call it only while owning the names, or it tears down another tunnel's filter.
  for (auto [mark, table, pref] : {std::tuple{kAllowMark, kAllowTable, kAllowPref},
                                   std::tuple{kDenyMark, kDenyTable, kDenyPref}}) {
    delete_mark_rule(mark, table, pref, false);
    delete_mark_rule(mark, table, pref, true);
    flush_route_table(table, false);
    flush_route_table(table, true);
  }
}

// ---- AppFilter ----

AppFilter::AppFilter(std::shared_ptr<FilterShared> shared, FilterOwnership ownership,
                     AppsMode mode, uint32_t table, uint32_t pref, bool ipv6)
    : shared_(std::move(shared)),
      ownership_(std::move(ownership)),
      mode_(mode),
      table_(table),
      pref_(pref),
      ipv6_(ipv6) {}

AppFilter::~AppFilter() { remove(); }

void AppFilter::remove() noexcept {
  std::lock_guard rules(shared_->rules);
  if (shared_->removed) return;
  // Set under `rules`, so an update waiting for the lock finds the filter gone and throws. The
  // names are released last; earlier, another process could install its own table and have it
  // deleted here.
  shared_->removed = true;
  delete_nft_table();
  delete_mark_rule(shared_->mark, table_, pref_, false);
  if (ipv6_) delete_mark_rule(shared_->mark, table_, pref_, true);
  ownership_.release();
}

size_t AppFilter::update(const std::vector<std::string>& texts) {
  FilterEntries next = split_filter_entries(shared_->cgroup_root, texts);
  PresentCgroups fresh = split_present_cgroups(shared_->cgroup_root, next.selected);
  std::vector<FoundCgroup> found =
      find_word_cgroups(shared_->cgroup_root, shared_->words, next.words, next.selected);
  const std::vector<CgroupPath> loaded = loaded_cgroups(fresh, found);

  std::lock_guard rules(shared_->rules);
  if (shared_->removed) throw Error("cannot update the running app filter (it has been removed)");
  try {
    load_nft_ruleset(loaded, shared_->mark);
  } catch (const Error& failure) {
    // A load is one transaction: when it fails, the previous rules are still the ones in force.
    throw Error("cannot update the running app filter (previous rules restored)", failure);
  }
  std::lock_guard lk(shared_->cgroups_mu);
  const size_t count = next.selected.size() + next.words.size();
  shared_->cgroups = FilterCgroups{std::move(next.selected), std::move(fresh.ids),
                                   std::move(next.words), std::move(found)};
  log::info(kTarget, "app filter: live update, {}/{} cgroup(s) active", loaded.size(), count);
  return count;
}

std::shared_ptr<AppFilter> install_app_filter(const AppFilterSettings& settings,
                                              RouteGuard& guard, std::vector<KeptRoute>* kept) {
  if (settings.mode == AppsMode::off) return nullptr;
  FilterOwnership ownership = FilterOwnership::acquire();
  purge_filter_names();
  try {
    const std::string root = cgroup_root();
    struct stat st {};
    if (::stat((root + "/cgroup.controllers").c_str(), &st) != 0)
      throw Error(fmt::format(
          "application filtering requires cgroup v2 mounted at {} (cgroup.controllers not found)",
          root));
    FilterEntries entries = split_filter_entries(root, settings.cgroups);
    std::vector<CgroupPath>& selected = entries.selected;
    PresentCgroups split = split_present_cgroups(root, selected);
    std::vector<FoundCgroup> found = find_word_cgroups(root, settings.words, entries.words, selected);
    const std::vector<CgroupPath> loaded = loaded_cgroups(split, found);
    if (split.present.size() < selected.size())
      log::warn(kTarget, "app filter: {} cgroup(s) not running yet, rules will appear automatically: {}",
                selected.size() - split.present.size(), present_paths(selected, split.ids));
    if (!entries.words.empty())
      log::info(kTarget, "app filter: application name(s) {}: {} cgroup(s) now, more as they start",
                join(entries.words, ", "), found.size());
    if (loaded.empty())
      log::warn(kTarget,
                "app filter: no selected cgroup exists yet; the tunnel stays up and rules are "
                "installed when an application starts");

    const bool allow = settings.mode == AppsMode::allow;
    const uint32_t mark = allow ? kAllowMark : kDenyMark;
    const uint32_t table = allow ? kAllowTable : kDenyTable;
    const uint32_t pref = allow ? kAllowPref : kDenyPref;

    load_nft_ruleset(loaded, mark);
    add_mark_rule(mark, table, pref, false);
    const bool ipv6 = settings.ipv6 == Ipv6Mode::on || (allow && settings.ipv6 == Ipv6Mode::block);
    if (ipv6) add_mark_rule(mark, table, pref, true);

    if (allow) {
      std::vector<KeptRoute> made = bypass_hosts_v4_in_table(guard, table, settings.server_v4);
      if (settings.ipv6 == Ipv6Mode::on) {
        auto more = bypass_hosts_v6_in_table(guard, table, settings.server_v6);
        made.insert(made.end(), more.begin(), more.end());
      }
      if (kept) kept->insert(kept->end(), made.begin(), made.end());
      apply_route_plan_in_table(settings.plan, guard, table, settings.tun);
    } else {
      copy_link_routes(guard, table, settings.tun);
      copy_default_route_to_table(guard, table, IpAddr::parse_or_throw(kProbeV4));
      if (settings.ipv6 == Ipv6Mode::on) {
        try {
          copy_default_route_to_table(guard, table, IpAddr::parse_or_throw(kProbeV6));
        } catch (const Error& e) {
          log::warn(kTarget, "no original IPv6 route for denied apps ({:#}); blackholing", e);
          add_blackhole_default(guard, table, true);
        }
      }
    }

    auto shared = std::make_shared<FilterShared>();
    const size_t count = selected.size() + entries.words.size();
    shared->cgroups = FilterCgroups{std::move(selected), split.ids, std::move(entries.words),
                                    std::move(found)};
    shared->cgroup_root = root;
    shared->words = settings.words;
    shared->mark = mark;
    log::info(kTarget, "app filter {}: {}/{} cgroup(s) active, mark 0x{:x}, table {}",
              filter_mode_word(settings.mode), loaded.size(), count, mark, table);
    return std::make_shared<AppFilter>(std::move(shared), std::move(ownership), settings.mode,
                                       table, pref, ipv6);
  } catch (...) {
    purge_filter_names();
    throw;
  }
}

}  // namespace velmora
