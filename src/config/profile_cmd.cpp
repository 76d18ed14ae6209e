/*
 * Builds each report completely as a string before anything is written, so a lookup or read that
 * throws leaves no partial output. run_profile_command picks the report by the alternative held in
 * args.command, and both reports settle the directory first.
 */
#include "config/profile_cmd.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "config/profiles.hpp"
#include "config/args.hpp"
#include "text/text.hpp"

namespace velmora {

namespace {

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string profile_list_report(const std::optional<std::string>& profiles_dir) {
  auto dir = profiles_dir_or_default(profiles_dir);
  auto chosen = default_profile_name(dir);
  auto names = list_profiles(dir);
  std::string out = fmt::format("{}: {}\n", tr("profiles"), dir);
  if (names.empty()) out += fmt::format("  {}\n", tr("(none)"));
  // The default name may belong to no listed profile, for instance when its file was removed; then
  // no line gets the mark.
  for (const auto& name : names) out += fmt::format("{}{}\n", name == chosen ? "* " : "  ", name);
  return out;
}

std::string profile_show_report(const std::optional<std::string>& name,
                                const std::optional<std::string>& profiles_dir, bool path_only) {
  auto dir = profiles_dir_or_default(profiles_dir);
  auto found = resolve_profile_path(dir, name);
  // Empty only when no name was given and the directory holds no profile; a named profile that is
  // missing throws inside resolve_profile_path.
  if (!found) throw Error(fmt::format("{} {}", tr("no profiles in"), dir));
  if (path_only) return found->path + "\n";
  std::string out = fmt::format("{} {}\n", tr("# profile"), found->name);
  out += read_utf8_file(found->path);
  return out;
}

void run_profile_command(const ProfileCommandArgs& args) {
  if (const auto* list = std::get_if<ProfileCommandArgs::List>(&args.command)) {
    write_stdout(profile_list_report(list->profiles_dir));
  } else {
    const auto& show = std::get<ProfileCommandArgs::Show>(args.command);
    write_stdout(profile_show_report(show.name, show.profiles_dir, show.path));
  }
}

}  // namespace velmora
