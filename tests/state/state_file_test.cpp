#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/private_files.hpp"
#include "common_support/file_text.hpp"
#include "common_support/temp_dir.hpp"
#include "config/state_root.hpp"
#include "state/state.hpp"

namespace fs = std::filesystem;
using velmora::State;
using velmora::StateLocation;
using velmora::testing::file_text;

namespace {

class StateDir : public ::testing::Test {
 protected:
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << text;
  }
  std::string root() const { return dir_.string(); }
  TempDir temp_;
  fs::path dir_ = temp_.path();
};

// `filter`, `isolate` and `ready` are left at their defaults, which kExample shows as null, null
// and false.
State example() {
  State s;
  s.pid = 4242;
  s.tun = "velmora0";
  s.started = 1700000000;
  // Positional, in the order the JSON lists them: tun, method, backup, server, path.
  s.dns = velmora::DnsState{"velmora0", "resolvectl", std::nullopt, "10.0.0.1,2001:db8::53",
                            std::nullopt};
  s.privilege = "root";
  s.mode = "global";
  s.profile = "work";
  return s;
}

// Fixes the layout as well as the values: two-space indent, this key order, unset fields written
// as null instead of left out, and no newline after the last brace.
const char* kExample =
    "{\n"
    "  \"pid\": 4242,\n"
    "  \"tun\": \"velmora0\",\n"
    "  \"started\": 1700000000,\n"
    "  \"dns\": {\n"
    "    \"tun\": \"velmora0\",\n"
    "    \"method\": \"resolvectl\",\n"
    "    \"backup\": null,\n"
    "    \"server\": \"10.0.0.1,2001:db8::53\",\n"
    "    \"path\": null\n"
    "  },\n"
    "  \"filter\": null,\n"
    "  \"isolate\": null,\n"
    "  \"privilege\": \"root\",\n"
    "  \"mode\": \"global\",\n"
    "  \"profile\": \"work\",\n"
    "  \"ready\": false\n"
    "}";

TEST(StateJson, ExampleByteForByte) {
  // Compared in both directions, so a mistake that writer and reader share cannot cancel itself
  // out as it could in a plain round trip.
  EXPECT_EQ(velmora::serialize_state(example()), kExample);
  EXPECT_EQ(velmora::parse_state(kExample), example());
}

TEST(StateJson, NestedRecordsAndEscapes) {
  State s = example();
  s.dns.reset();
  s.profile.reset();
  s.filter = velmora::FilterState{"allow", {"user.slice/a", "b\"\\\x01"}};
  // The last two bytes of the name form one valid UTF-8 character, which has to survive the round
  // trip below.
  s.isolate = velmora::IsolateState{"/run/user/1000/velmora/broker.sock", 77, "tun\xD0\xB6"};
  s.ready = true;
  std::string text = velmora::serialize_state(s);
  EXPECT_NE(text.find("  \"filter\": {\n    \"mode\": \"allow\",\n    \"cgroups\": [\n"
                      "      \"user.slice/a\",\n      \"b\\\"\\\\\\u0001\"\n    ]\n  },\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"profile\": null,\n  \"ready\": true\n}"), std::string::npos);
  EXPECT_EQ(velmora::parse_state(text), s);

  // An empty list stays on one line as [], unlike the filled list above with one entry per line.
  s.filter->cgroups.clear();
  EXPECT_NE(velmora::serialize_state(s).find("\"cgroups\": []"), std::string::npos);

  // The byte 0xff occurs nowhere in valid UTF-8, so the writer must refuse the path instead of
  // putting out broken JSON.
  s.isolate->socket = "/tmp/\xff";
  try {
    velmora::serialize_state(s);
    FAIL();
  } catch (const velmora::Error& e) {
    EXPECT_EQ(e.full(), "path contains invalid UTF-8 characters");
  }
}

TEST(StateJson, ReaderAcceptsAndRefuses) {
  // The fields every record needs apart from `ready`. Each case adds to them or, to spoil one of
  // them, spells out the whole object.
  const std::string base = R"("pid": 1, "tun": "t", "started": 5)";
  struct Case {
    std::string text;
    const char* error;  // nullptr: accepted
  };
  // A record may be an object or an array of its fields in order; an array must have its full
  // length, so 9 elements fail where State has 10. "netns" is read as another name for "isolate",
  // which makes the two together a duplicate. Unknown fields are refused at the top level but
  // skipped inside `dns`. The number 4294967296 is 2^32, one more than a u32 can hold.
  const Case cases[] = {
      {"{" + base + R"(, "ready": true})", nullptr},
      {"{" + base + R"(, "dns": null, "filter": null, "netns": {"socket": "/s", "holder_pid": 3, "tun": "x"}, "ready": false})", nullptr},
      {"{" + base + R"(, "dns": {"tun": "t", "method": "resolv.conf", "server": "1.1.1.1", "extra": [1, {"a": 2}]}, "ready": false})", nullptr},
      {"  [1, \"t\", 5, null, [\"deny\", []], null, null, null, null, true]  \n", nullptr},
      {"{" + base + R"(, "dns": ["t", "helper", null, "1.1.1.1", null], "isolate": ["/s", 4, "x"], "ready": false})", nullptr},
      {"{" + base + "}", "missing field `ready`"},
      {"{" + base + R"(, "ready": true, "color": 1})",
       "unknown field `color`, expected one of `pid`, `tun`, `started`, `dns`, `filter`, "
       "`isolate`, `netns`, `privilege`, `mode`, `profile`, `ready`"},
      {"{" + base + R"(, "ready": true, "pid": 2})", "duplicate field `pid`"},
      {"{" + base + R"(, "isolate": null, "netns": null, "ready": true})", "duplicate field `isolate`"},
      {R"({"pid": 4294967296, "tun": "t", "started": 5, "ready": true})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"pid": -1, "tun": "t", "started": 5, "ready": true})", "invalid value: integer `-1`, expected u32"},
      {R"({"pid": 1.5, "tun": "t", "started": 5, "ready": true})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"pid": 1, "tun": 7, "started": 5, "ready": true})", "invalid type: integer `7`, expected a string"},
      {"{" + base + R"(, "ready": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"{" + base + R"(, "dns": {"tun": "t", "server": "1"}, "ready": true})", "missing field `method`"},
      {"{" + base + R"(, "filter": {"mode": "allow"}, "ready": true})", "missing field `cgroups`"},
      {"{" + base + R"(, "isolate": {"socket": "/s", "tun": "x"}, "ready": true})", "missing field `holder_pid`"},
      {"[1, \"t\", 5, null, null, null, null, null, null]",
       "invalid length 9, expected struct State with 10 elements"},
      {"{" + base + R"(, "dns": ["t", "helper", null, "1"], "ready": true})",
       "invalid length 4, expected struct DnsState with 5 elements"},
      {"{" + base + R"(, "filter": ["allow"], "ready": true})",
       "invalid length 1, expected struct FilterState with 2 elements"},
      {"{" + base + R"(, "isolate": ["/s", 3], "ready": true})",
       "invalid length 2, expected struct IsolateState with 3 elements"},
      {"\"state\"", "invalid type: string \"state\", expected struct State"},
      {"{" + base + R"(, "ready": true} x)", "parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      velmora::parse_state(c.text);
      // Reached only when parsing succeeded, which is right just for the cases without an error
      // text.
      EXPECT_EQ(c.error, nullptr);
    } catch (const velmora::Error& e) {
      // Has to be an ASSERT: it leaves the test before std::string would be built from a null
      // pointer.
      ASSERT_NE(c.error, nullptr) << e.full();
      // "parse" marks malformed JSON, for which only part of the message is checked. The other
      // cases compare the full text.
      if (std::string(c.error) == "parse")
        EXPECT_NE(e.full().find("parse error"), std::string::npos) << e.full();
      else
        EXPECT_EQ(e.full(), c.error);
    }
  }
  // The table above shows only that "netns" is accepted; here its values are seen to arrive in
  // `isolate`.
  State netns = velmora::parse_state("{" + base + R"(, "netns": {"socket": "/s", "holder_pid": 3, "tun": "x"}, "ready": false})");
  EXPECT_EQ(netns.isolate, (velmora::IsolateState{"/s", 3, "x"}));
  EXPECT_FALSE(netns.privilege);
}

// The default state root of each user, and no folder that another user made first in a shared
// folder (the old name, a look-alike of the new ones) keeps a user from a root of its own.
TEST(StateRoot, Locations) {
  const TempDir temp;
  const std::string t = temp.path();
  auto folder = [](const std::string& p, mode_t mode) {
    fs::create_directories(p);
    ::chmod(p.c_str(), mode);
    return p;
  };
  const std::string tmp = folder(t + "/tmp", 01777);
  // As root, first what another user (root) made; then the rest as an ordinary user.
  const bool root = ::geteuid() == 0;
  const uint32_t me = root ? 4243 : ::geteuid();
  const std::string others_rt = folder(t + "/others-rt", 0700);
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{t};  // after the way back to root
  struct BackToRoot {
    bool on = false;
    ~BackToRoot() {
      if (on) EXPECT_EQ(::seteuid(0) + ::setegid(0), 0);
    }
  } back;
  if (root) {
    for (const std::string n : {"", ".AAAAAA", ".0"}) folder(tmp + fmt::format("/velmora-{}", me) + n, 0700);
    ASSERT_EQ(::chown(t.c_str(), me, me), 0);
    ASSERT_EQ(::setegid(me), 0);
    back.on = true;
    ASSERT_EQ(::seteuid(me), 0);
  }
  const std::string rt = folder(t + "/rt", 0700), open_rt = folder(t + "/open-rt", 0755);
  fs::create_directory_symlink(rt, t + "/rt-link");
  const std::string fresh = "(a fresh folder of its own in " + tmp + ")";
  struct Case {
    const char* what;
    uint32_t euid;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"root", 0, {{"XDG_RUNTIME_DIR", rt}}, "/run/velmora"},
      {"the user's runtime folder", me, {{"XDG_RUNTIME_DIR", rt}}, rt + "/velmora"},
      {"the same with a slash", me, {{"XDG_RUNTIME_DIR", rt + "/"}}, rt + "/velmora"},
      {"a runtime folder others may enter", me, {{"XDG_RUNTIME_DIR", open_rt}, {"TMPDIR", tmp}}, fresh},
      {"a runtime folder that is a link", me, {{"XDG_RUNTIME_DIR", t + "/rt-link"}, {"TMPDIR", tmp}}, fresh},
      {"another user's runtime folder", me, {{"XDG_RUNTIME_DIR", others_rt}, {"TMPDIR", tmp}}, fresh},
      {"an empty runtime folder name", me, {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", tmp}}, fresh},
      {"no runtime folder", me, {{"TMPDIR", tmp}}, fresh},
  };
  const std::string prefix = fmt::format("velmora-{}.", me);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.what == std::string("another user's runtime folder") && !root) continue;  // needs one
    auto env = [&](const char* n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    const std::string got = velmora::locate_state_root(c.euid, env);
    if (c.want != fresh) {
      EXPECT_EQ(got, c.want);
      continue;
    }
    EXPECT_EQ(velmora::parent_path(got), tmp);
    EXPECT_EQ(velmora::file_name(got).size(), prefix.size() + 6) << got;
    EXPECT_EQ(velmora::file_name(got).rfind(prefix, 0), 0u) << got;
    struct stat st {};
    ASSERT_EQ(::lstat(got.c_str(), &st), 0) << got;
    EXPECT_EQ(st.st_uid, me);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(velmora::locate_state_root(c.euid, env), got) << "a later command finds another folder";
    fs::remove(got);
  }
}

TEST(StateRoot, Paths) {
  EXPECT_EQ(velmora::build_state_path("/run/user/1000/velmora", "t1"),
            "/run/user/1000/velmora/instances/t1.json");
  EXPECT_EQ(velmora::build_state_path("/run/velmora/", std::nullopt), "/run/velmora/state.json");
}

TEST_F(StateDir, WriteLoadRemove) {
  // Neither "a" nor "b" exists yet: loading must report no state instead of an error, and
  // write_state() must create both folders.
  StateLocation loc{(dir_ / "a/b").string(), std::nullopt};
  EXPECT_EQ(velmora::load_state_from_root(loc.root), std::nullopt);
  State s = velmora::with_profile(
      velmora::with_mode(velmora::with_privilege(velmora::new_state("velmora0", {}, {}), "root"),
                         "global"),
      "work");
  EXPECT_EQ(s.pid, static_cast<uint32_t>(::getpid()));
  EXPECT_FALSE(s.ready);
  velmora::write_state(s, loc);
  EXPECT_EQ(velmora::load_state_from_root(loc.root), s);
  struct stat st {};
  ASSERT_EQ(::stat(loc.root.c_str(), &st), 0);
  // The folder is open to other users for reading when root owns it and closed to them otherwise.
  // The mask 07777 takes in the setuid, setgid and sticky bits, which must be clear.
  EXPECT_EQ(st.st_mode & 07777, ::geteuid() == 0 ? 0755u : 0700u);
  velmora::remove_state_file(loc);
  EXPECT_EQ(velmora::load_state_from_root(loc.root), std::nullopt);
  velmora::remove_state_file(loc);  // nothing there: ignored

  // Named instance; no temporary file stays behind.
  StateLocation inst{root(), "t1"};
  velmora::write_state(s, inst);
  EXPECT_EQ(velmora::load_state_file(root() + "/instances/t1.json"), s);
  // Any second name in the folder, such as a temporary file that was not renamed, fails the
  // comparison.
  for (auto& e : fs::directory_iterator(dir_ / "instances"))
    EXPECT_EQ(e.path().filename(), "t1.json");
}

TEST_F(StateDir, ReadAndParseErrors) {
  // Well-formed JSON that lacks fields; `tun` is the first one reported.
  put("bad/state.json", "{\"pid\": 1}");
  // Not valid UTF-8, which must surface as a failure to read and not as a parse error.
  put("bin/state.json", "\xff\xfe");
  try {
    velmora::load_state_from_root(root() + "/bad");
    FAIL();
  } catch (const velmora::Error& e) {
    EXPECT_EQ(e.full(), "parse " + root() + "/bad/state.json: missing field `tun`");
  }
  try {
    velmora::load_state_from_root(root() + "/bin");
    FAIL();
  } catch (const velmora::Error& e) {
    // Compares message() and not full(), so the underlying cause is left unchecked.
    EXPECT_EQ(e.message(), "read " + root() + "/bin/state.json");
  }
}

TEST_F(StateDir, RefusesUnsafeFolders) {
  fs::create_directories(dir_ / "real");
  fs::create_symlink(dir_ / "real", dir_ / "link");
  // The mode is set by a separate chmod, which the umask does not weaken, so the folder really is
  // writable by everyone.
  fs::create_directories(dir_ / "open");
  ::chmod((dir_ / "open").c_str(), 0777);
  for (const char* name : {"link", "open"}) {
    SCOPED_TRACE(name);
    try {
      velmora::write_state(example(), StateLocation{(dir_ / name).string(), std::nullopt});
      FAIL();
    } catch (const velmora::Error& e) {
      // rfind with position 0 can match only at the start, so this tests for a prefix and leaves
      // the reason after it open.
      EXPECT_EQ(e.message().rfind("unsafe folder " + (dir_ / name).string(), 0), 0u) << e.full();
    }
    // The refusal must come before anything is written. For "link" this looks through the symlink
    // into "real".
    EXPECT_FALSE(fs::exists(dir_ / name / "state.json"));
  }
}

TEST_F(StateDir, ListInstances) {
  auto text = [](uint64_t started) {
    State s = example();
    s.started = started;
    return velmora::serialize_state(s);
  };
  // Two proper instances, with the later start time first by name, so that sorting by name and by
  // time give different results.
  put("instances/a.json", text(100));
  put("instances/e.json", text(50));
  // The files from here on must all be passed over without an error: unparsable text, temporary
  // names, another extension, and a ".json" with no name before it.
  put("instances/b.json", "garbage");
  put("instances/c.json.tmp", text(1));
  put("instances/c.json.77-1.tmp", text(1));
  put("instances/d.txt", text(1));
  put("instances/.json", text(1));
  auto list = velmora::list_instances(root());
  ASSERT_EQ(list.size(), 2u);
  // Oldest first: "e" started at 50, "a" at 100.
  EXPECT_EQ(velmora::instance_name(list[0].first), "e");
  EXPECT_EQ(velmora::instance_name(list[1].first), "a");
  EXPECT_TRUE(velmora::list_instances(root() + "/missing").empty());
}

// Four threads replace the same file while a fifth keeps reading it. Each read must find either no
// file or one complete record, whichever writer it came from.
TEST_F(StateDir, ConcurrentWritersNeverTearTheFile) {
  StateLocation loc{root(), std::nullopt};
  std::atomic<bool> stop{false}, torn{false};
  std::thread reader([&] {
    while (!stop) {
      try {
        // Before the first write this returns nullopt, which does not count as torn; only an
        // exception does.
        velmora::load_state_from_root(loc.root);
      } catch (const velmora::Error& e) {
        torn = true;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      State s = example();
      s.filter = velmora::FilterState{"allow", {}};
      for (int i = 0; i < 100; ++i) {
        // Makes the length jump up and down: for writer 0, round 5 has 35 entries and round 6 has
        // 2. A short record written over a longer one in place would leave the old tail behind and
        // fail to parse. Each writer uses its own letter, so their records differ.
        s.filter->cgroups.assign(static_cast<size_t>((i * 7 + w) % 40), std::string(50, 'a' + w));
        velmora::write_state(s, loc);
      }
    });
  }
  // The writers are joined before `stop` is set, so the reader stays active through all 400
  // writes.
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_FALSE(torn);
  EXPECT_TRUE(velmora::load_state_from_root(loc.root).has_value());
  size_t files = 0;
  for (auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);  // no temporary file left behind
}

}  // namespace
