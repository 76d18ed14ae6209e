// The runner of every `ip` command that changes routing, and the record that undoes them.
//
// A change that succeeds leaves its inverse command in a `RouteGuard`; releasing the guard runs
// the inverse commands newest first. A guard may also keep a journal file (beside the state
// file) that holds the same list, so that a later `down` or `up` can undo the changes of a run
// that was killed before it could release its guard (`replay_route_journal`).
//
// Everything here blocks the calling thread while `ip` runs. From a coroutine, run it through
// `offload` (common/blocking_pool.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proc/child.hpp"
#include "routes/address.hpp"

namespace velmora {

using ArgList = std::vector<std::string>;

// The program run for `ip` ("ip", looked up in PATH). Tests point it at a stand-in. Set it
// before any other thread runs routing commands.
void set_ip_program(std::string program);
std::string ip_program();

// The arguments joined by single blanks, without quoting.
std::string join_args(const ArgList& args);

// Runs `program` with `args`, LC_ALL=C, standard input empty, both outputs captured. When the
// program cannot be started: Error `start_context` caused by the system error.
proc::Output run_tool(const std::string& program, const ArgList& args,
                      std::string_view start_context);
// The same for `ip`.
proc::Output run_ip(const ArgList& args, std::string_view start_context = "run ip");

class RouteGuard {
 public:
  RouteGuard() = default;
  // A guard whose list is also kept in `journal_path` (rewritten on every change, removed once
  // the guard has been released).
  explicit RouteGuard(std::string journal_path);
  RouteGuard(RouteGuard&& other) noexcept;
  RouteGuard& operator=(RouteGuard&& other) noexcept;
  RouteGuard(const RouteGuard&) = delete;
  RouteGuard& operator=(const RouteGuard&) = delete;
  // Last resort: undoes what is left (blocking). Owners call undo_routes() at shutdown.
  ~RouteGuard();

  const std::vector<ArgList>& undo() const { return undo_; }
  bool empty() const { return undo_.empty(); }
  const std::optional<std::string>& journal_path() const { return journal_; }

  // Appends one undo entry (and rewrites the journal).
  void record(ArgList undo);
  // Takes every entry out, oldest first.
  std::vector<ArgList> take();
  // Deletes the journal file (once the entries have been undone).
  void remove_journal() const;

 private:
  void write_journal() const;

  std::vector<ArgList> undo_;
  std::optional<std::string> journal_;
};

// Runs `ip args`; on success records `undo`. Errors: "run ip", "ip {}: {}".
void run_ip_recorded(RouteGuard& guard, ArgList args, ArgList undo);
// The undo entry is `args` with the first "add" or "replace" turned into "del".
void run_ip_with_undo(RouteGuard& guard, ArgList args);
// The undo entry that run_ip_with_undo records for `args`.
ArgList undo_of(const ArgList& args);
// Releases the guard: every undo command, newest first. Never fails; failures are warnings,
// except, with `device_closed`, those of changes that went with a closed device (DEBUG).
void undo_routes(RouteGuard& guard, bool device_closed = false);

// Whether `entry` has one of the forms that the route operations record as undo entries:
// ["-6"] "addr" "del" NET "dev" IFNAME, or ["-6"] "route" "del"|"replace" [TYPE] DST followed by
// "via" IP, "dev" IFNAME, "proto" WORD, "scope" WORD, "src" IP, "metric" N, "table" N (each at
// most once) and "onlink". Addresses must be of the entry's family.
bool is_route_undo_entry(const ArgList& entry);

// Undoes the changes listed in a journal left by a run that did not release its guard, then
// removes the journal. Only entries of the recorded forms run; any other entry is skipped with
// a warning. As root the journal must belong to root and be writable by no one else. Returns the
// number of entries run (0 when there is no journal). Never fails.
size_t replay_route_journal(const std::string& journal_path);

struct RouteLookup {
  std::string dev;
  std::optional<std::string> gateway;
};

// `ip [-6] -j route get ADDRESS`.
RouteLookup lookup_route(const IpAddr& address);

}  // namespace velmora
