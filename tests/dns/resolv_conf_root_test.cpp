// The resolver file on hostile file systems: read-only, full, bind-mounted. Each case runs in a
// forked child with a private mount namespace, so the mounts vanish with it.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "common/error.hpp"
#include "common/log.hpp"
#include "dns/dns.hpp"
#include "dns/support/dns_bed.hpp"

namespace fs = std::filesystem;
using velmora::IpAddr;
using velmora::testing::DnsBed;

namespace {

// Written again inside the new mounts, and compared with after each failure.
const std::string kOriginal = "# host file\nnameserver 192.168.1.1\nsearch lan\n";

// Runs `body` in a child with a private mount namespace; the child reports "ok" or a failure.
std::string in_private_mounts(const std::function<std::string()>& body) {
  // Carries the result out of the child, whose memory the parent cannot see; a failed gtest check
  // in there would be lost.
  int p[2];
  if (::pipe(p) != 0) return "pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string result;
    // unshare copies the mount table, but mounts marked as shared would still spread to the host.
    // Making the whole tree private, from the root down, stops that before body mounts anything.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      result = "cannot make a private mount namespace";
    } else {
      try {
        // An exception must not leave the child, or the copied test program would carry on there;
        // it is turned into text instead.
        result = body();
      } catch (const std::exception& e) {
        result = std::string("exception: ") + e.what();
      }
    }
    (void)!::write(p[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(p[1]);
  // Reads until the child exits and its end of the pipe closes, which works because the parent has
  // closed its own write end. Reading comes before waitpid, so a child with a long message is not
  // stuck on a full pipe.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// Returns an empty string on success and the failed step otherwise, which the test bodies pass on
// as their result.
std::string mount_tmpfs(const std::string& dir, const std::string& opts) {
  fs::create_directories(dir);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) return "mount " + dir;
  return "";
}

// A resolver file that cannot be changed gives no state and one warning, whose text this returns
// (without the event's prefix); an error or a state instead is returned as such.
std::string override_error(const DnsBed& bed, const std::string& backup_dir) {
  ::testing::internal::CaptureStderr();
  std::optional<velmora::DnsState> st;
  std::string failure;
  try {
    st = velmora::override_dns("velmora0", false, {IpAddr::parse_or_throw("10.0.0.1")}, backup_dir);
  } catch (const velmora::Error& e) {
    failure = "error: " + e.full();
  }
  // The capture is ended before any of the returns below, otherwise it would stay active for the
  // next call.
  std::string err = ::testing::internal::GetCapturedStderr();
  if (!failure.empty()) return failure;
  if (st) return "a DNS state";
  for (const char* start : {"cannot write ", "cannot back up "}) {
    auto at = err.find(start);
    if (at != std::string::npos) {
      // Looks backwards from the message for its level, so the text alone is not enough: it must
      // have been logged as a warning.
      if (err.rfind("WARN", at) == std::string::npos) return "not a warning: " + err;
      // Cuts from the start of the message to the end of its line, dropping whatever was logged
      // afterwards.
      return err.substr(at, err.find('\n', at) - at);
    }
  }
  return "no warning: " + err;
}

class ResolverFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no mount is tried without root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    velmora::log::init_logging("info");
    // Removes the other method, so each override has to go through the resolver file.
    bed_.no_resolvectl();
  }
  DnsBed bed_{kOriginal};
};

TEST_F(ResolverFile, ReadOnlyFileSystemKeepsTheOriginal) {
  EXPECT_EQ(in_private_mounts([&]() -> std::string {
              const std::string etc = fs::path(bed_.conf_path()).parent_path();
              // The new mount hides the resolver file made by the bed, so the next step writes it
              // again, while the file system can still be written to.
              if (auto e = mount_tmpfs(etc, "size=64k"); !e.empty()) return e;
              DnsBed::write(bed_.conf_path(), kOriginal);
              if (::mount(nullptr, etc.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                return "remount";
              // The backup folder is outside the mount, so the backup works and the write is what
              // fails. The message has to say so.
              std::string err = override_error(bed_, bed_.backup_dir());
              if (err != "cannot write " + bed_.conf_path() + ": Read-only file system") return err;
              if (bed_.conf() != kOriginal) return "changed: " + bed_.conf();
              return "ok";
            }),
            "ok");
}

TEST_F(ResolverFile, FullFileSystemKeepsTheOriginal) {
  EXPECT_EQ(in_private_mounts([&]() -> std::string {
              const std::string etc = fs::path(bed_.conf_path()).parent_path();
              // A very small file system: 16k is four blocks of 4096 bytes, so the filler below
              // needs only a few writes to use up what the resolver file leaves.
              if (auto e = mount_tmpfs(etc, "size=16k"); !e.empty()) return e;
              DnsBed::write(bed_.conf_path(), kOriginal);
              // Fill what is left.
              FILE* f = std::fopen((etc + "/filler").c_str(), "w");
              std::string block(4096, 'x');
              // Flushing after each block makes a full disk show up at once; otherwise the data
              // could wait in the stdio buffer and the loop would see success.
              while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
              }
              std::fclose(f);
              std::string err = override_error(bed_, bed_.backup_dir());
              if (err.rfind("cannot write " + bed_.conf_path() + ": No space left on device", 0) != 0)
                return err;
              // Truncating the file before writing would have lost its contents here, as there is
              // no space for the new ones.
              if (bed_.conf() != kOriginal) return "changed: " + bed_.conf();
              // A temporary file from the failed write would be listed here; only the resolver
              // file and the filler may remain.
              for (auto& e : fs::directory_iterator(etc))
                if (e.path().filename() != "resolv.conf" && e.path().filename() != "filler")
                  return "left behind: " + e.path().string();
              return "ok";
            }),
            "ok");
}

TEST_F(ResolverFile, ReadOnlyBackupFolderChangesNothing) {
  EXPECT_EQ(in_private_mounts([&]() -> std::string {
              // This time the backup folder is the one that cannot be written, while the resolver
              // file itself still could be.
              const std::string backup = bed_.dir() + "/robackup";
              if (auto e = mount_tmpfs(backup, "size=64k,mode=0755"); !e.empty()) return e;
              if (::mount(nullptr, backup.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                return "remount";
              std::string err = override_error(bed_, backup);
              if (err.rfind("cannot back up " + bed_.conf_path() + ": Read-only file system", 0) != 0)
                return err;
              // The backup comes first and its failure stops the override, so a file that could
              // not be restored is never changed.
              if (bed_.conf() != kOriginal) return "changed: " + bed_.conf();
              return "ok";
            }),
            "ok");
}

TEST_F(ResolverFile, BindMountedFileIsWrittenInPlaceAndRestored) {
  EXPECT_EQ(in_private_mounts([&]() -> std::string {
              const std::string other = bed_.dir() + "/netns-resolv.conf";
              DnsBed::write(other, "nameserver 10.231.0.1\n");
              // Mounts a single file over the resolver file. The kernel refuses to rename another
              // file onto a mount point, so the usual replacement cannot work and the contents
              // have to be written in place.
              if (::mount(other.c_str(), bed_.conf_path().c_str(), nullptr, MS_BIND, nullptr) != 0)
                return "bind";
              auto st = velmora::override_dns("velmora0", false, {IpAddr::parse_or_throw("10.0.0.1")},
                                              bed_.backup_dir());
              if (!st) return "no state";
              if (bed_.conf() != "nameserver 10.0.0.1\noptions edns0\n") return "not written: " + bed_.conf();
              velmora::restore_dns(*st);
              // The backup was taken from the mounted file, so its address comes back and not the
              // one in the file underneath.
              if (bed_.conf() != "nameserver 10.231.0.1\n") return "not restored: " + bed_.conf();
              ::umount(bed_.conf_path().c_str());
              // With the mount gone the path shows the bed's own file again, which proves that the
              // override and the restore touched only the mounted one.
              if (bed_.conf() != kOriginal) return "file under the mount changed";
              return "ok";
            }),
            "ok");
}

}  // namespace
