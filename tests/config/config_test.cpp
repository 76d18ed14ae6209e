#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/args.hpp"
#include "common_support/error_of.hpp"
#include "common_support/temp_dir.hpp"

using namespace velmora;

namespace {

// Matches the uid 1000 set in the fixture; the "vpn" entry must expand to this path.
constexpr const char* kSlice = "user.slice/user-1000.slice/user@1000.service/velmora.slice";

// Replaces every system input of resolve_config with a fixed one. Both warning callbacks feed the
// same vector, so an empty vector shows that neither the application lookup nor the config step
// complained.
class ResolveConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    sys.user = UserAccount{"u", "/home/u", 1000, 1000};
    sys.apps.proc_root = t.mkdir("proc");
    sys.apps.cgroup_root = t.mkdir("cgroup");
    // Only system.slice exists here. Tests use it as a bare name, and give other cgroups as paths
    // with several components, which need no directory.
    t.mkdir("cgroup/system.slice");
    sys.apps.uid = 1000;
    sys.apps.warn = [this](std::string_view l) { warnings.emplace_back(l); };
    sys.warn = sys.apps.warn;
    // A fixed directory stands in for the lookup, so the default state_dir can be compared
    // literally.
    sys.state_root = [] { return std::string("/run/test-state"); };
  }

  // The host is the one value a profile must supply; without it, resolving stops before the value
  // a test wants to examine.
  Profile base() const {
    Profile p = default_profile();
    p.host = "vpn.example";
    return p;
  }
  // The profile name is fixed to "work", so profile_name in the result says nothing about the
  // profile's content.
  Config resolve(Profile p, const UpArgs& args = {}) {
    return resolve_config(std::move(p), std::string("work"), args, sys);
  }
  // Gives the error text of a resolve that is expected to fail, for comparison with a table entry.
  std::string fails(Profile p, const UpArgs& args = {}) {
    return error_of([&] { resolve(std::move(p), args); });
  }

  TempDir t;
  ConfigSystem sys;
  std::vector<std::string> warnings;
};

}  // namespace

TEST_F(ResolveConfig, DefaultsOfAProfileWithOnlyAHost) {
  Config c = resolve(base());
  EXPECT_EQ(c.ssh_destination, "vpn.example");
  EXPECT_EQ(c.ssh_port, std::nullopt);
  // The default key path is already expanded against the fixture's home directory, not the real
  // user's.
  EXPECT_EQ(c.identity_file, "/home/u/.ssh/id_rsa");
  EXPECT_EQ(c.password_file, std::nullopt);
  EXPECT_EQ(c.ssh_bin, "ssh");
  EXPECT_EQ(c.socks, std::nullopt);
  EXPECT_EQ(c.mode, RoutingMode::isolate);
  EXPECT_EQ(c.apps_mode, AppsMode::off);
  EXPECT_TRUE(c.filter_cgroups.empty());
  EXPECT_EQ(c.tun_name, "velmora0");
  EXPECT_EQ(c.tun_addr.to_string(), "10.7.0.1/24");
  EXPECT_EQ(c.tun_addr6.to_string(), "fd00:7::1/64");
  EXPECT_EQ(c.mtu, 1500);
  EXPECT_EQ(c.ipv6, Ipv6Mode::automatic);
  EXPECT_EQ(c.dns_mode, DnsMode::override);
  EXPECT_TRUE(c.dns_servers.empty());
  EXPECT_TRUE(c.dns_from_server);
  EXPECT_TRUE(c.udp);
  EXPECT_EQ(c.state_dir, "/run/test-state");
  EXPECT_EQ(c.log, "info");
  EXPECT_EQ(c.profile_name, "work");
  EXPECT_EQ(c.instance, std::nullopt);
  EXPECT_TRUE(warnings.empty());
  // Compares a clone of a whole Config with its source through operator==.
  EXPECT_EQ(clone_config(c), c);
}

// Covers splitting the host text into destination and port. Brackets are removed from the
// destination, and without them a text with several colons is one address with no port:
// "2001:db8::1" stays whole, while "[2001:db8::1]:22" would give port 22.
TEST_F(ResolveConfig, HostForms) {
  struct Case {
    std::string text;
    // The empty string can serve as the marker because a host that resolves has a non-empty
    // destination.
    std::string destination;  // "" means the error below
    std::optional<uint16_t> port;
    std::string error = "";
  } cases[] = {
      {"user@[2001:db8::1]:2222", "user@2001:db8::1", 2222},
      {"  me@host.example:22 ", "me@host.example", 22},
      {"[2001:db8::1]", "2001:db8::1", std::nullopt},
      {"2001:db8::1", "2001:db8::1", std::nullopt},
      {"10.0.0.1:+2200", "10.0.0.1", 2200},
      {"a@b@c", "a@b@c", std::nullopt},
      {"[not-an-address]:22", "not-an-address", 22},
      {"h:", "", {}, "host h:: port is empty"},
      {"h:0", "", {}, "host h:0: port must be 1..=65535"},
      {"h:65536", "", {},
       "host h:65536: port 65536 is not a number: number too large to fit in target type"},
      {"h:ssh", "", {}, "host h:ssh: port ssh is not a number: invalid digit found in string"},
      {"@h", "", {}, "host @h: user is empty"},
      {"u@", "", {}, "host u@: host is empty"},
      {":22", "", {}, "host :22: empty host before ':'"},
      {"[::1", "", {}, "host [::1: missing ']'"},
      {"[]:22", "", {}, "host []:22: empty IPv6 address"},
      {"[::1]x", "", {}, "host [::1]x: expected [ADDR] or [ADDR]:PORT"},
      {"[::1]:", "", {}, "host [::1]:: port is empty"},
      // ssh would read these as options or split them into several words
      {"-oProxyCommand=touch /tmp/x", "", {},
       "host -oProxyCommand=touch /tmp/x: host must not begin with '-'"},
      {"-oProxyCommand=x@h", "", {}, "host -oProxyCommand=x@h: user must not begin with '-'"},
      {"[-oProxyCommand=x]:22", "", {}, "host [-oProxyCommand=x]:22: host must not begin with '-'"},
      {"u@h -v", "", {},
       "host \"u@h -v\": host must not contain white space or control characters"},
      {"u\tx@h", "", {},
       "host \"u\\tx@h\": user must not contain white space or control characters"},
      {"h\xc2\xa0x", "", {},
       "host \"h\xc2\xa0x\": host must not contain white space or control characters"},
      {"h\x1b[2J", "", {},
       "host \"h\\u{1b}[2J\": host must not contain white space or control characters"},
  };
  for (const auto& c : cases) {
    Profile p = base();
    p.host = c.text;
    // Error rows end here, so the port column of those rows is never looked at.
    if (c.destination.empty()) {
      EXPECT_EQ(fails(p), c.error) << c.text;
      continue;
    }
    Config got = resolve(p);
    EXPECT_EQ(got.ssh_destination, c.destination) << c.text;
    EXPECT_EQ(got.ssh_port, c.port) << c.text;
  }

  // A blank host is reported differently by source: in the profile it counts as not set, while
  // --host was given on purpose and is parsed, which yields "host is empty". A valid --host then
  // replaces the profile's host.
  Profile blank = base();
  blank.host = "  ";
  EXPECT_EQ(fails(blank), "profile host is required");
  UpArgs args;
  args.host = "   ";
  EXPECT_EQ(fails(base(), args), "host : host is empty");
  args.host = "other:2022";
  EXPECT_EQ(resolve(base(), args).ssh_destination, "other");
}

// Each row puts one fault into an otherwise valid profile, so no other check can hide the one
// under test. Messages show how far a value was normalised before it was refused: mode "Globall"
// is reported in lower case and ipv6 " Maybe " also trimmed, but tun_addr keeps its leading blank
// and fails because of it.
TEST_F(ResolveConfig, ProfileValueFaults) {
  struct Case {
    // The lambdas capture nothing, so they convert to plain function pointers and the table needs
    // no std::function.
    void (*edit)(Profile&);
    const char* error;
  } cases[] = {
      {[](Profile& p) { p.socks = "localhost:1080"; },
       "profile socks=localhost:1080: invalid socket address syntax"},
      {[](Profile& p) { p.mode = "Globall"; },
       "profile mode=globall: expected global, local or isolate"},
      {[](Profile& p) { p.tun_name = "-x"; },
       "profile tun_name=-x: expected 1 to 15 letters, digits, '_', '.' or '-', not beginning "
       "with '-'"},
      {[](Profile& p) { p.tun_name = "a/b"; },
       "profile tun_name=a/b: expected 1 to 15 letters, digits, '_', '.' or '-', not beginning "
       "with '-'"},
      {[](Profile& p) { p.tun_name = ".."; },
       "profile tun_name=..: expected 1 to 15 letters, digits, '_', '.' or '-', not beginning "
       "with '-'"},
      {[](Profile& p) { p.tun_name = "sixteen-letters0"; },
       "profile tun_name=sixteen-letters0: expected 1 to 15 letters, digits, '_', '.' or '-', "
       "not beginning with '-'"},
      {[](Profile& p) { p.tun_addr = " 10.7.0.1/24"; }, "profile tun_addr= 10.7.0.1/24"},
      {[](Profile& p) { p.tun_addr = "10.7.0.1"; }, "profile tun_addr=10.7.0.1"},
      {[](Profile& p) { p.tun_addr = "fd00::1/64"; }, "profile tun_addr must be IPv4"},
      {[](Profile& p) { p.tun_addr6 = "fd00::1"; }, "profile tun_addr6=fd00::1"},
      {[](Profile& p) { p.mtu = 575; }, "profile mtu must be 576..=9000"},
      {[](Profile& p) { p.mtu = 9001; }, "profile mtu must be 576..=9000"},
      {[](Profile& p) { p.ipv6 = " Maybe "; }, "profile ipv6=maybe: unexpected value"},
      {[](Profile& p) { p.dns_mode = "auto"; }, "profile dns_mode=auto: unexpected value"},
      {[](Profile& p) { p.dns_server = "1.1.1.1;8.8.8.8"; },
       "dns_server: bad IP 1.1.1.1;8.8.8.8: invalid IP address syntax"},
      {[](Profile& p) { p.udp = false; }, "profile dns_mode=override requires udp=true"},
      {[](Profile& p) { p.udp_channels = 0; }, "profile udp_channels must be 1..=4"},
      {[](Profile& p) { p.udp_channels = 5; }, "profile udp_channels must be 1..=4"},
      {[](Profile& p) { p.routes = {"10.0.0.0/8", "10.1.0.0"}; },
       "profile routes: bad CIDR 10.1.0.0"},
      {[](Profile& p) { p.exclude_routes = {" 10.0.0.0/8"}; },
       "profile exclude_routes: bad CIDR  10.0.0.0/8"},
      {[](Profile& p) { p.exclude_routes = {"::/0"}; },
       "exclude_routes cannot contain the default route ::/0"},
      {[](Profile& p) {
         // The same network on both sides is refused, as neither list has a stated precedence over
         // the other.
         p.routes = {"10.0.0.0/8"};
         p.exclude_routes = {"10.0.0.0/8"};
       },
       "10.0.0.0/8 appears in both routes and exclude_routes"},
      {[](Profile& p) { p.dns_server = "127.0.0.53"; },
       "dns_server must not be loopback in override mode"},
      {[](Profile& p) { p.dns_server = "1.1.1.1 ::1"; },
       "dns_server must not be loopback in override mode"},
      {[](Profile& p) {
         // Turning dns_mode off doesn't lift the loopback ban here, because the default mode is
         // isolate, which uses a private resolv.conf in any case. The message still speaks of
         // override mode.
         p.dns_server = "127.0.0.53";
         p.dns_mode = "off";
       },
       "dns_server must not be loopback in override mode"},  // mode isolate
      {[](Profile& p) { p.log = "Verbose"; },
       "profile log: unknown log level Verbose; expected off, error, warn, info, debug or trace"},
  };
  for (const auto& c : cases) {
    // A fresh profile per row keeps one edit from carrying over into the next.
    Profile p = base();
    c.edit(p);
    EXPECT_EQ(fails(p), c.error);
  }
}

// The accepting side of the checks: range limits, blank values that fall back to defaults, and
// values that are passed on unchanged.
TEST_F(ResolveConfig, ProfileValuesThatPass) {
  Profile p = base();
  // Blank mode, dns_mode, log and ssh_bin count as not set and take their defaults, so the
  // expectations below are isolate, override, info and ssh.
  p.mode = "  ";
  p.ipv6 = " Block ";
  p.dns_mode = "";
  p.log = " ";
  p.mtu = 576;
  p.tun_name = "  tun.vm_0-a  ";
  p.tun_addr = "10.9.0.5/16";
  p.tun_addr6 = "10.9.1.5/24";  // either family
  p.dns_server = " System ";
  p.ssh_bin = "  ";
  // Unlike ssh_bin, an empty identity_file stays empty and does not return to the default key.
  p.identity_file = "";
  // Home expansion applies per field. password_file and helper_bin are expanded, but helper_path
  // and state_dir keep their tilde, and state_dir keeps its outer blanks as well. A change that
  // expands all paths alike would break the last two.
  p.password_file = "~/pw";
  p.helper_bin = "~";
  p.helper_path = "~/bin/h";
  p.state_dir = " ~/state ";
  p.socks = "[::1]:1080";
  p.routes = {"10.0.0.1/8"};
  p.exclude_routes = {"10.0.0.0/8"};
  p.ssh_args = {"-v"};
  Config c = resolve(p);
  EXPECT_EQ(c.mode, RoutingMode::isolate);
  EXPECT_EQ(c.ipv6, Ipv6Mode::block);
  EXPECT_EQ(c.dns_mode, DnsMode::override);
  EXPECT_EQ(c.log, "info");
  EXPECT_EQ(c.mtu, 576);
  EXPECT_EQ(c.tun_name, "tun.vm_0-a");
  EXPECT_EQ(c.tun_addr.to_string(), "10.9.0.5/16");
  EXPECT_EQ(c.tun_addr6.to_string(), "10.9.1.5/24");
  EXPECT_TRUE(c.dns_from_server);
  EXPECT_EQ(c.ssh_bin, "ssh");
  EXPECT_EQ(c.identity_file, "");
  EXPECT_EQ(c.password_file, "/home/u/pw");
  EXPECT_EQ(c.helper_bin, "/home/u");
  EXPECT_EQ(c.helper_path, "~/bin/h");
  EXPECT_EQ(c.state_dir, " ~/state ");
  ASSERT_TRUE(c.socks);
  EXPECT_EQ(c.socks->port(), 1080);
  EXPECT_EQ(c.routes[0].to_string(), "10.0.0.1/8");
  EXPECT_EQ(c.ssh_args, (std::vector<std::string>{"-v"}));

  p = base();
  p.mtu = 9000;
  // Blanks and commas both separate servers and the empty piece between two commas is dropped.
  // Repeats are kept, so the count is 3, not 2. Naming servers also clears dns_from_server.
  p.dns_server = "1.1.1.1 8.8.8.8,,1.1.1.1";
  p.log = " DEBUG ";
  c = resolve(p);
  ASSERT_EQ(c.dns_servers.size(), 3u);
  EXPECT_EQ(c.dns_servers[1].to_string(), "8.8.8.8");
  EXPECT_FALSE(c.dns_from_server);
  EXPECT_EQ(c.log, "debug");

  // Loopback DNS servers pass without override outside isolate; mapped addresses are no
  // loopback.
  for (auto mode : {"global", "local"}) {
    p = base();
    p.mode = mode;
    p.dns_mode = "off";
    p.dns_server = "127.0.0.53";
    EXPECT_EQ(resolve(p).dns_servers[0].to_string(), "127.0.0.53");
  }
  p = base();
  p.dns_server = "::ffff:127.0.0.1";
  EXPECT_EQ(resolve(p).dns_servers.size(), 1u);
  p = base();
  // Without UDP the default DNS override is refused, so dns_mode has to be switched off along with
  // it. The channel count of 4 is the upper limit of its range.
  p.udp = false;
  p.dns_mode = "off";
  p.udp_channels = 4;
  EXPECT_FALSE(resolve(p).udp);
}

// This combination is valid but may surprise the user, so it resolves and leaves exactly one
// warning.
TEST_F(ResolveConfig, IsolateWithoutDnsOverrideWarns) {
  Profile p = base();
  p.dns_mode = "off";
  resolve(p);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "velmora: warning: mode=isolate always uses the private resolv.conf; "
                          "dns_mode=off does not force DNS into the tunnel (normal routes "
                          "apply)"}));
}

// An option takes the place of its profile key before that key is parsed, so a broken key does no
// harm once its option is given.
TEST_F(ResolveConfig, OptionsOverrideKeys) {
  Profile p = base();
  p.mode = "bogus";  // never read when --mode is given
  p.dns_mode = "bogus";
  p.dns_server = "bogus";
  p.log = "bogus";
  p.exclude_routes = {"bogus"};
  p.password_file = "/p";
  UpArgs args;
  args.mode = RoutingMode::global;
  args.dns_mode = DnsMode::off;
  args.dns_server = "9.9.9.9, 149.112.112.112";
  args.log = "trace";
  // The option is one comma-separated string whose pieces are trimmed and whose blank pieces are
  // dropped, leaving two routes. Entries in the profile's own list are not trimmed, and a leading
  // blank there is an error.
  args.exclude_routes = " 192.168.0.0/16 , ,10.0.0.0/8,";
  // The byte 0xff is not valid UTF-8. The resolved path carries the replacement character U+FFFD
  // instead, the three bytes ef bf bd.
  args.password_file = "~/pass\xff";
  args.socks = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 9050);
  // 32 characters is the longest instance name accepted; the table below tries 33.
  args.instance = std::string(32, 'a');
  Config c = resolve(p, args);
  EXPECT_EQ(c.mode, RoutingMode::global);
  EXPECT_EQ(c.dns_mode, DnsMode::off);
  ASSERT_EQ(c.dns_servers.size(), 2u);
  EXPECT_EQ(c.log, "trace");
  ASSERT_EQ(c.exclude_routes.size(), 2u);
  EXPECT_EQ(c.exclude_routes[0].to_string(), "192.168.0.0/16");
  EXPECT_EQ(c.password_file, "/home/u/pass\xef\xbf\xbd");
  EXPECT_EQ(c.socks->port(), 9050);
  EXPECT_EQ(c.instance, std::string(32, 'a'));

  struct Case {
    void (*edit)(UpArgs&);
    const char* error;
  } cases[] = {
      {[](UpArgs& a) { a.log = ""; },
       "--log: unknown log level ; expected off, error, warn, info, debug or trace"},
      {[](UpArgs& a) { a.dns_server = "x"; }, "dns_server: bad IP x: invalid IP address syntax"},
      {[](UpArgs& a) { a.exclude_routes = "10.0.0.0"; }, "--exclude-routes: bad CIDR 10.0.0.0"},
      {[](UpArgs& a) { a.exclude_routes = "0.0.0.0/0"; },
       "exclude_routes cannot contain the default route 0.0.0.0/0"},
      {[](UpArgs& a) { a.instance = ""; }, "--instance must be 1..=32 characters of [A-Za-z0-9_-]"},
      {[](UpArgs& a) { a.instance = std::string(33, 'a'); },
       "--instance must be 1..=32 characters of [A-Za-z0-9_-]"},
      {[](UpArgs& a) { a.instance = "a.b"; },
       "--instance must be 1..=32 characters of [A-Za-z0-9_-]"},
  };
  for (const auto& cs : cases) {
    UpArgs a;
    a.mode = RoutingMode::global;
    cs.edit(a);
    EXPECT_EQ(fails(base(), a), cs.error);
  }
}

// Options and profile keys are treated differently when they don't suit the mode. An application
// option that needs another mode is an error, while an unsuitable profile list is left out without
// a word, so one profile can hold both lists.
TEST_F(ResolveConfig, ApplicationListsAgainstTheMode) {
  struct Case {
    std::optional<RoutingMode> mode;
    std::optional<std::string> exclude, include;
    const char* error;
  } cases[] = {
      {RoutingMode::local, "system.slice", std::nullopt, "--exclude-apps requires mode=global"},
      {RoutingMode::isolate, "system.slice", "x", "--exclude-apps requires mode=global"},
      {RoutingMode::global, std::nullopt, "x", "--include-apps requires mode=local"},
      {RoutingMode::global, "system.slice", "x", "--include-apps requires mode=local"},
      {std::nullopt, std::nullopt, "x", "--include-apps requires mode=local"},  // profile: isolate
  };
  // With both options given in isolate mode, the exclude check answers first. In global mode the
  // exclude list is fine, so the include option is the one reported.
  for (const auto& c : cases) {
    UpArgs a;
    a.mode = c.mode;
    a.exclude_apps = c.exclude;
    a.include_apps = c.include;
    EXPECT_EQ(fails(base(), a), c.error);
  }

  // A blank option list selects nothing: no filter.
  UpArgs blank;
  blank.mode = RoutingMode::global;
  blank.exclude_apps = " , ";
  EXPECT_EQ(resolve(base(), blank).apps_mode, AppsMode::off);

  // Profile lists that do not fit the mode are ignored.
  Profile p = base();
  p.mode = "global";
  p.include_apps = {"firefox"};
  Config c = resolve(p);
  EXPECT_EQ(c.apps_mode, AppsMode::off);
  EXPECT_TRUE(c.filter_cgroups.empty());

  // Unlike include_apps, this list fits the profile's global mode and takes effect. Both names
  // resolve without a process lookup, so no warnings arise.
  p.exclude_apps = {"system.slice", "/user.slice/x/"};
  c = resolve(p);
  EXPECT_EQ(c.apps_mode, AppsMode::deny);
  EXPECT_EQ(c.filter_cgroups, (std::vector<std::string>{"system.slice", "user.slice/x"}));
  EXPECT_EQ(c.exclude_apps, c.filter_cgroups);

  // The profile still says global and still has its exclude list. The options switch the mode to
  // local and supply the include list, so the profile's exclusions must vanish from the result.
  // The slice stands first because "vpn" is the first entry.
  UpArgs a;
  a.mode = RoutingMode::local;
  a.include_apps = "vpn, system.slice";
  c = resolve(p, a);
  EXPECT_EQ(c.apps_mode, AppsMode::allow);
  EXPECT_EQ(c.filter_cgroups, (std::vector<std::string>{kSlice, "system.slice"}));
  EXPECT_TRUE(c.exclude_apps.empty());
  EXPECT_TRUE(warnings.empty());
}

// Covers the order in which a profile is chosen: --host alone bypasses profiles, a profile file
// wins over a profile name, a name wins over the directory's default, and the default file comes
// last.
TEST_F(ResolveConfig, LoadConfigSelectsTheProfile) {
  auto dir = t.mkdir("profiles");
  t.write("profiles/home.toml", "host = \"home.example\"\n");
  t.write("profiles/work.toml", "host = \"work.example\"\nmtu = 1400\n");
  // The default file holds the name of another profile, and its trailing newline is not part of
  // that name.
  t.write("profiles/default", "work\n");
  auto file = t.write("elsewhere/office.v2.toml", "host = \"office.example\"\n");

  UpArgs a;
  a.profile_args.profiles_dir = dir;
  Config c = load_config(a, sys);
  EXPECT_EQ(c.profile_name, "work");
  EXPECT_EQ(c.mtu, 1400);

  // The profiles directory set above stays in force, so only the choice of name changes.
  a.profile_args.profile = "home";
  EXPECT_EQ(load_config(a, sys).ssh_destination, "home.example");

  UpArgs f;
  // The run is named after the file, losing only the last extension: office.v2.toml gives
  // "office.v2". The name "ignored" has no profile behind it, so using it would fail.
  f.profile_args.profile_file = file;
  f.profile_args.profile = "ignored";
  c = load_config(f, sys);
  EXPECT_EQ(c.profile_name, "office.v2");
  EXPECT_EQ(c.ssh_destination, "office.example");

  UpArgs h;
  // A direct host uses the built-in defaults, so the result has no profile name.
  h.host = "me@direct.example";
  c = load_config(h, sys);
  EXPECT_EQ(c.profile_name, std::nullopt);
  EXPECT_EQ(c.ssh_destination, "me@direct.example");

  // Naming a profile as well is refused instead of letting one of the two win.
  h.profile_args.profile = "home";
  EXPECT_EQ(error_of([&] { load_config(h, sys); }),
            "--host cannot be combined with --profile or --profile-file; --host always uses the "
            "built-in defaults");

  UpArgs empty;
  empty.profile_args.profiles_dir = t.mkdir("empty");
  EXPECT_EQ(error_of([&] { load_config(empty, sys); }),
            "no profiles in " + t.sub("empty") + "; create " + t.sub("empty") + "/default.toml");

  // The value 1 stands in column 8 of "mode = 1", which is the position the message must report.
  // The error is wrapped twice, first with the file path and then with the parse step.
  t.write("profiles/bad.toml", "mode = 1\n");
  a.profile_args.profile = "bad";
  EXPECT_EQ(error_of([&] { load_config(a, sys); }),
            "parse profile " + t.sub("profiles/bad.toml") +
                ": parse TOML profile: invalid type for key `mode`: expected a string, found an "
                "integer at line 1 column 8");
}

// Only the last extension is cut, and the dot that begins ".hidden" starts no extension. A
// trailing slash is ignored, so "/x/y/" gives "y". Paths without a usable last name, such as "/",
// "" and "x/..", and names that aren't valid UTF-8 fall back to "profile".
TEST(ProfileFileStem, NamesTheRun) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/x/work.toml", "work"}, {"work", "work"},     {"a.b.toml", "a.b"},
      {".hidden", ".hidden"},   {"/x/y/", "y"},       {"/", "profile"},
      {"", "profile"},          {"x/..", "profile"},  {"bad\xff.toml", "profile"},
  };
  for (const auto& c : cases) EXPECT_EQ(profile_file_stem(c.path), c.want) << c.path;
}
