/*
 * Reads files through one loop that reports an errno; the public readers differ in what they make
 * of it: none, an exception, or none just for a missing file.
 */
#include "common/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/error.hpp"
#include "common/strings.hpp"
#include "common/unique_fd.hpp"

namespace velmora {

namespace {

// Reads the whole file into `out`: 0, or the errno of the open or read that failed.
int read_whole_file(const std::string& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The result is taken from errno before the destructor of fd closes the file and can change
    // it. A folder opens without error but fails here with EISDIR.
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<std::string> try_read_file(const std::string& path) {
  std::string out;
  if (read_whole_file(path, out) != 0) return std::nullopt;
  return out;
}

std::string read_file(const std::string& path) {
  std::string out;
  if (int err = read_whole_file(path, out)) throw Error::os(err);
  return out;
}

std::string read_utf8_file(const std::string& path) {
  std::string out = read_file(path);
  if (!is_valid_utf8(out)) throw Error("stream did not contain valid UTF-8");
  return out;
}

std::optional<std::string> read_file_if_exists(const std::string& path) {
  std::string out;
  int err = read_whole_file(path, out);
  // Only ENOENT counts as missing; EACCES, for one, throws, so an unreadable file is not mistaken
  // for an absent one.
  if (err == ENOENT) return std::nullopt;
  if (err != 0) throw_os_error("read " + path, err);
  return out;
}

}  // namespace velmora
