#include "apps/namespace_apps.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/strings.hpp"
#include "text/text.hpp"

namespace velmora {

namespace {

constexpr uint32_t kUnknownUid = 4294967295u;

std::optional<std::string> link_target(const std::string& path, int* err = nullptr) {
  char buf[256];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) {
    if (err) *err = errno;
    return std::nullopt;
  }
  // readlink does not end the text with a zero byte, so its length must come from the result.
  return std::string(buf, static_cast<size_t>(n));
}

// At most 20 characters: a longer text keeps 19 and gets "…".
std::string column_text(const std::string& text) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) starts.push_back(i);
  if (starts.size() <= 20) return text;
  // `starts` holds the byte offset of each character, and starts[19] is where the 20th begins.
  // Cutting there keeps 19 whole characters and never splits one.
  return text.substr(0, starts[19]) + "\xe2\x80\xa6";
}

size_t width_of(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xc0) != 0x80;
  return n;
}

std::string pad_right(const std::string& text, size_t width) {
  // The width is counted in characters, because std::string::size would count an accented letter
  // more than once and shift the columns.
  size_t w = width_of(text);
  return w >= width ? text : text + std::string(width - w, ' ');
}

}  // namespace

std::vector<NamespaceAppEntry> scan_namespace_apps(uint32_t holder_pid,
                                                   const std::optional<UserAccount>& user,
                                                   std::string& holder_error,
                                                   const std::string& proc_root) {
  std::vector<NamespaceAppEntry> out;
  int err = 0;
  auto ns = link_target(fmt::format("{}/{}/ns/net", proc_root, holder_pid), &err);
  if (!ns) {
    holder_error = std::strerror(err);
    return out;
  }
  DIR* dir = ::opendir(proc_root.c_str());
  if (!dir) throw Error(fmt::format("read {}", proc_root), Error::os(errno));
  while (dirent* e = ::readdir(dir)) {
    auto pid = parse_u32(e->d_name);
    if (!pid || *pid == holder_pid) continue;
    const std::string base = fmt::format("{}/{}", proc_root, e->d_name);
    auto target = link_target(base + "/ns/net");
    if (!target || *target != *ns) continue;
    struct stat st {};
    uint32_t uid = ::stat(base.c_str(), &st) == 0 ? st.st_uid : kUnknownUid;
    if (user && uid != user->uid) continue;
    std::string name;
    if (auto comm = try_read_file(base + "/comm")) name = std::string(trim(*comm));
    if (name.empty()) name = fmt::format("pid {}", *pid);
    out.push_back(NamespaceAppEntry{std::move(name), *pid, uid});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.name != b.name ? a.name < b.name : a.pid < b.pid;
  });
  return out;
}

void list_namespace_apps(const IsolateState& isolate, const std::string& broker, bool all,
                         const std::optional<UserAccount>& user, std::ostream& out,
                         const std::string& proc_root) {
  out << tr(std::string_view("filter: allow (rootless network namespace)")) << '\n';
  out << fmt::format("isolate: holder={} broker={}\n", isolate.holder_pid, broker);
  if (user) out << fmt::format("{} {} (uid {})\n", tr(std::string_view("user:")), user->name, user->uid);
  std::string holder_error;
  auto entries = scan_namespace_apps(isolate.holder_pid, user, holder_error, proc_root);
  if (!holder_error.empty()) {
    out << fmt::format("{} {}\n", tr(std::string_view("isolate holder is not running:")), holder_error);
    return;
  }
  // Reached only when the holder's namespace was read, so an empty list here means that no process
  // passed the scan.
  if (entries.empty()) {
    out << '\n'
        << tr(std::string_view("no applications in the tunnel namespace; start one with 'velmora run <app>'"))
        << '\n';
    return;
  }
  out << '\n'
      << fmt::format("{} {:>7}  {:>7}  namespace\n", pad_right(std::string(tr(std::string_view("app"))), 20),
                     "pid", "uid");
  for (const auto& e : entries)
    out << fmt::format("{} {:>7}  {:>7}  vpn\n", pad_right(column_text(e.name), 20), e.pid, e.uid);
  // `all` only drops this closing note; the rows are the same with or without it.
  if (!all) out << '\n' << tr(std::string_view("showing applications inside the tunnel namespace")) << '\n';
}

}  // namespace velmora
