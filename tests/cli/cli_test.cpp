/*
 * Checks that command lines become the right typed records or the right refusal. Most tests build
 * the words, parse them in process and look inside the result, which holds either a parsed command
 * or an exit with status and text; the big table also compares those exits with the built
 * executable. Further tests cover the help texts in both languages against a stored list, the
 * early search for the language among the raw arguments, and the socket address syntax. A change
 * to an option's name, default or wording is meant to show up here.
 */
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <fstream>
#include <sstream>

#include "cli/command_line.hpp"
#include "cli/support/run_binary.hpp"

namespace velmora {
namespace {

// Puts a program path in front, since the parser expects the first word to be the program as in
// argv. The directory part matters to the test that usage shows only the base name. English is
// fixed, so the expected messages do not depend on the environment.
ParseOutcome parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/local/bin/velmora");
  return parse_command_line(Lang::en, words);
}

// Splits at spaces and drops empty pieces, with no quoting: "" gives no words at all, and "up
// --host a" gives three. Tests that need an empty word or spaces inside a word pass a vector
// instead.
std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    if (c == ' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  // The last word has no space after it to push it.
  if (!word.empty()) words.push_back(word);
  return words;
}

Cli parsed(std::vector<std::string> words) {
  ParseOutcome outcome = parse(words);
  // Records the refusal with its text and goes on with a default record, so the test log shows why
  // parsing stopped before the checks that follow fail.
  if (auto* stop = std::get_if<CliExit>(&outcome)) {
    ADD_FAILURE() << "refused (" << stop->status << "): " << stop->err << stop->out;
    return Cli{};
  }
  return std::get<Cli>(outcome);
}

// Command lines with the status they end with (-1: parsed, handed on) and the first line of what
// the parser printed (standard output for status 0, standard error for 2). Each line the parser
// stops is also run through the built executable, which must end the same way on the same
// stream and leave the other one empty.
struct Case {
  const char* line;
  int status;
  // Not looked at when status is -1.
  const char* first;
};

// A group such as "profile" alone prints its help as an error, but with an option after it the
// complaint is that a subcommand is missing. --lang may stand before or after the command, though
// not in both places. An empty value, as in "--mode=", reaches the check of the value and is
// refused there. After the first word of a run command nothing is examined, so "ls --all=false"
// passes where "down --all=false" does not.
TEST(CommandLine, StatusesAndMessages) {
  const Case cases[] = {
      {"", 2, "TUN VPN client over ssh -D (SOCKS5)"},
      {"--help", 0, "TUN VPN client over ssh -D (SOCKS5)"},
      {"help", 0, "TUN VPN client over ssh -D (SOCKS5)"},
      {"help up", 0, "Bring the tunnel up in the foreground"},
      {"help run", 0, "Launch an application inside the tunnel (per-app filter in global/local)"},
      {"up --help", 0, "Bring the tunnel up in the foreground"},
      {"up -h", 0, "Bring the tunnel up in the foreground"},
      {"--version", 0, "velmora " VELMORA_VERSION},
      {"-V", 0, "velmora " VELMORA_VERSION},
      {"up -V", 2, "The following argument was not expected: -V"},
      {"profile", 2, "Manage connection profiles"},
      {"service", 2, "Install/remove a systemd service from a profile"},
      {"helper", 2, "Server-side helper (runs on the SSH host)"},
      {"netd", 2, "Manage the privileged systemd helper (velmora-netd)"},
      {"profile --lang en", 2, "A subcommand is required"},
      {"--lang en", 2, "A subcommand is required"},
      {"bogus", 2, "A subcommand is required"},
      {"--lang ru up", -1, ""},
      {"up --lang ru", -1, ""},
      {"up --lang=ru", -1, ""},
      {"up --lang RU", 2, "--lang: RU not in {auto,en,ru}"},
      {"up --lang russian", 2, "--lang: russian not in {auto,en,ru}"},
      {"up --lang", 2, "--lang: 1 required auto|en|ru:{auto,en,ru} missing"},
      {"--lang en up --lang ru", 2, "--lang: At Most 1 required but received 2"},
      {"run firefox --new-window", -1, ""},
      {"run", 2, "COMMAND is required"},
      {"run --persist", 2, "COMMAND is required"},
      {"apps", -1, ""},
      {"apps --user", -1, ""},
      {"apps --user 1000", -1, ""},
      {"apply-apps", -1, ""},
      {"apply-apps --include firefox --exclude chromium", 2, "--include excludes --exclude"},
      {"helper socks", -1, ""},
      {"helper socks --listen [::1]:1080", -1, ""},
      {"helper socks --listen localhost:1080", 2, "--listen: invalid socket address syntax"},
      {"helper socks --listen ::1:1080", 2, "--listen: invalid socket address syntax"},
      {"up --socks 127.0.0.1", 2, "--socks: invalid socket address syntax"},
      {"up --socks 127.0.0.1:99999", 2, "--socks: invalid socket address syntax"},
      {"up --log DEBUG", -1, ""},
      {"up --log loud", 2,
       "--log: unknown log level loud; expected off, error, warn, info, debug or trace"},
      {"up --mode bad", 2, "--mode: unknown mode bad; expected global, local or isolate"},
      {"up --mode=", 2, "--mode: unknown mode ; expected global, local or isolate"},
      {"up --dns-mode on", 2, "--dns-mode: unknown DNS mode on; expected override or off"},
      {"up --instance tmp1", -1, ""},
      {"up --host a --host b", 2, "--host: At Most 1 required but received 2"},
      {"down --all --all", 2, "--all: At Most 1 required but received 2"},
      {"down --restore-dns", -1, ""},
      {"up --bogus", 2, "The following argument was not expected: --bogus"},
      {"status extra", 2, "The following argument was not expected: extra"},
      {"service uninstall", 2, "NAME is required"},
      {"profile show", -1, ""},
      {"profile show work --path", -1, ""},
      {"profile show a b", 2, "The following argument was not expected: b"},
      {"isolate-holder", 2, "--tun-name is required"},
      {"isolate-holder --tun-name x", 2, "--tun-addr is required"},
      {"netd serve", -1, ""},
      {"netd install --user bob", -1, ""},
      // A flag takes no value in any form, and one dash never begins a long option.
      {"down --all=false", 2, "--all takes no value (given --all=false)"},
      {"down --all=", 2, "--all takes no value (given --all=)"},
      {"down --restore-dns=yes", 2, "--restore-dns takes no value (given --restore-dns=yes)"},
      {"profile show --path=0", 2, "--path takes no value (given --path=0)"},
      {"run --persist=1 firefox", 2, "--persist takes no value (given --persist=1)"},
      {"apps --all=true", 2, "--all takes no value (given --all=true)"},
      {"up -host h", 2, "The following argument was not expected: -host"},
      {"down -all", 2, "The following argument was not expected: -all"},
      {"run --persist ls -la", -1, ""},
      {"run ls --all=false", -1, ""},
      {"profile show help", -1, ""},
      // "help" at the place of any command word, followed by command names only.
      {"help bogus", 2, "the subcommand 'bogus' wasn't recognized"},
      {"help profile bogus", 2, "the subcommand 'bogus' wasn't recognized"},
      {"profile help", 0, "Manage connection profiles"},
      {"profile help show", 0, "Print a profile as TOML (or the resolved file path with --path)"},
      {"help profile list", 0, "List profiles and mark the default one"},
      {"service help uninstall", 0, "Stop, disable and remove a profile service"},
      {"--lang en help helper socks", 0, "SOCKS5 server on loopback (CONNECT only)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ParseOutcome outcome = parse(split_words(c.line));
    // Lines that parse stop here and are not given to the executable, which would go on to carry
    // them out: bring up a tunnel, say, or start a program.
    if (c.status < 0) {
      if (auto* stop = std::get_if<CliExit>(&outcome))
        ADD_FAILURE() << "refused (" << stop->status << "): " << stop->err;
      continue;
    }
    auto* stop = std::get_if<CliExit>(&outcome);
    // Fatal, because the lines below read through the pointer.
    ASSERT_NE(stop, nullptr) << "parsed";
    EXPECT_EQ(stop->status, c.status);
    // Help and version that were asked for go to standard output; refusals, and help shown because
    // a command is incomplete, go to standard error.
    const std::string& text = c.status == 0 ? stop->out : stop->err;
    EXPECT_EQ(test::first_line(text), c.first);
    EXPECT_TRUE((c.status == 0 ? stop->err : stop->out).empty());
    // Usage errors end with the parser's hint; a help shown as an error does not need one.
    if (c.status == 2 && std::string_view(c.first).find(' ') != std::string_view::npos &&
        text.find("Usage:") == std::string::npos)
      EXPECT_NE(text.find("Run with --help for more information."), std::string::npos);

    // The executable gets the same words, and its whole output has to equal the text from the
    // parser, not just the first line.
    test::RunResult r = test::run_velmora(split_words(c.line));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(c.status == 0 ? r.out : r.err, text);
    EXPECT_EQ(c.status == 0 ? r.err : r.out, "");
  }
}

TEST(CommandLine, UsageShowsTheProgramBaseName) {
  auto outcome = parse({"up", "--help"});
  const std::string& out = std::get<CliExit>(outcome).out;
  // parse() passes "/usr/local/bin/velmora", so the directory has to be cut off for this line to
  // appear.
  EXPECT_NE(out.find("Usage: velmora up [OPTIONS]"), std::string::npos) << out;
  EXPECT_EQ(out.find("/usr/local/bin"), std::string::npos);
}

// Options of run count only before the first word that is not one. In "run --mode local --log info
// ls -l --persist" the values local and info belong to their options, ls starts the command, and
// the later --persist is an argument of ls, so persist stays false. A "--" in front of the command
// is dropped, which lets a command begin with a dash, and a lone "-" is a command word.
TEST(CommandLine, RunTakesEverythingFromTheFirstCommandWord) {
  struct {
    const char* line;
    std::vector<std::string> command;
    bool persist;
  } cases[] = {
      {"run firefox --new-window", {"firefox", "--new-window"}, false},
      {"run --persist firefox", {"firefox"}, true},
      {"run --mode local --log info ls -l --persist", {"ls", "-l", "--persist"}, false},
      {"run --profile=work ssh -v host", {"ssh", "-v", "host"}, false},
      {"run -- --persist x", {"--persist", "x"}, false},
      {"run --persist -- ls --lang ru", {"ls", "--lang", "ru"}, true},
      {"--lang ru run -", {"-"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Cli cli = parsed(split_words(c.line));
    auto* run = std::get_if<RunArgs>(&cli.command);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->command, c.command);
    EXPECT_EQ(run->persist, c.persist);
  }
  // run also takes the options of up, and they land in its nested up record, apart from the
  // command.
  Cli cli = parsed({"run", "--mode", "local", "--profile=work", "x"});
  const auto& run = std::get<RunArgs>(cli.command);
  EXPECT_EQ(run.up.mode, RoutingMode::local);
  EXPECT_EQ(run.up.profile_args.profile, "work");
}

// Absent, given without a value, and given with one are three different results: no value, an
// empty string, and the text. "--user=" counts as given without a value. In "--user --all" the
// second word is an option, so it is not swallowed as the user's name.
TEST(CommandLine, AppsUserInItsThreeForms) {
  struct {
    std::vector<std::string> words;
    std::optional<std::string> user;
    bool all;
  } cases[] = {
      {{"apps"}, std::nullopt, false},
      {{"apps", "--user"}, "", false},
      {{"apps", "--user", "1000"}, "1000", false},
      {{"apps", "--user", "--all"}, "", true},
      {{"apps", "--user="}, "", false},
      {{"apps", "--user=bob", "--all"}, "bob", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.size());
    Cli cli = parsed(c.words);
    const auto& apps = std::get<AppsArgs>(cli.command);
    EXPECT_EQ(apps.user, c.user);
    EXPECT_EQ(apps.all, c.all);
  }
}

// Sets the options together, so a value stored in the wrong field shows up. Mode, DNS mode and log
// level ignore case, and mode and log level also lose outer spaces: " NetNS " is accepted as
// another name for isolate, and " DEBUG " is stored as "debug". Lists such as the DNS servers stay
// one string here. Unlike apply-apps, up accepts an include and an exclude list together.
TEST(CommandLine, UpArgsRecord) {
  Cli cli = parsed({"up", "--profile", "work", "--profile-file", "/p.toml", "--profiles-dir", "/d",
                    "--host", "me@h:2222", "--run-as", "bob", "--password-file", "/pw",
                    "--socks=[::1]:1080", "--mode", " NetNS ", "--dns-mode", "OFF",
                    "--dns-server", "1.1.1.1,8.8.8.8", "--exclude-routes", "10.0.0.0/8",
                    "--exclude-apps", "a", "--include-apps", "b", "--log", " DEBUG ",
                    "--instance", "tmp1"});
  const UpArgs& up = std::get<UpCommand>(cli.command).args;
  EXPECT_EQ(up.profile_args, (ProfileArgs{"work", "/p.toml", "/d"}));
  EXPECT_EQ(up.host, "me@h:2222");
  EXPECT_EQ(up.run_as, "bob");
  EXPECT_EQ(up.password_file, "/pw");
  // The brackets serve only to separate the IPv6 address from the port and are not part of the
  // address.
  EXPECT_EQ(up.socks, asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 1080));
  EXPECT_EQ(up.mode, RoutingMode::isolate);
  EXPECT_EQ(up.dns_mode, DnsMode::off);
  EXPECT_EQ(up.dns_server, "1.1.1.1,8.8.8.8");
  EXPECT_EQ(up.exclude_routes, "10.0.0.0/8");
  EXPECT_EQ(up.exclude_apps, "a");
  EXPECT_EQ(up.include_apps, "b");
  EXPECT_EQ(up.log, "debug");
  EXPECT_EQ(up.instance, "tmp1");
  // Without --lang the field stays absent, which differs from an explicit "auto".
  EXPECT_FALSE(cli.lang);

  // Nothing given: every field absent; ssh-check reads the same record.
  EXPECT_EQ(std::get<SshCheckCommand>(parsed({"ssh-check"}).command).args, UpArgs{});
  // "--host=" gives a present but empty string, so a later stage can tell it from a host that was
  // not given.
  EXPECT_EQ(std::get<UpCommand>(parsed({"up", "--host="}).command).args.host, "");
}

// Whole records are compared, so a field that should have kept its default is checked along with
// the one that was set. Empty braces stand for options that were not given.
TEST(CommandLine, OtherRecords) {
  EXPECT_EQ(std::get<DownArgs>(parsed({"down", "--restore-dns", "--profile", "p"}).command),
            (DownArgs{ProfileArgs{"p", {}, {}}, true, false}));
  EXPECT_EQ(std::get<StatusArgs>(parsed({"status", "--profiles-dir", "/d"}).command),
            (StatusArgs{ProfileArgs{{}, {}, "/d"}}));
  // An empty --include must survive as a present empty string; the absent --exclude next to it
  // stays without a value.
  EXPECT_EQ(std::get<ApplyAppsArgs>(parsed({"apply-apps", "--include", "", "--socket", "/s"}).command),
            (ApplyAppsArgs{"/s", {}, "", {}}));
  EXPECT_EQ(std::get<ProfileCommandArgs>(parsed({"profile", "show", "work", "--path"}).command),
            (ProfileCommandArgs{ProfileCommandArgs::Show{"work", {}, true}}));
  // A missing name is no error for show, although "service uninstall" requires one.
  EXPECT_EQ(std::get<ProfileCommandArgs>(parsed({"profile", "show"}).command),
            (ProfileCommandArgs{ProfileCommandArgs::Show{}}));
  EXPECT_EQ(std::get<ProfileCommandArgs>(parsed({"profile", "list", "--profiles-dir", "/d"}).command),
            (ProfileCommandArgs{ProfileCommandArgs::List{"/d"}}));
  EXPECT_EQ(std::get<ServiceArgs>(parsed({"service", "uninstall", "work"}).command),
            (ServiceArgs{ServiceArgs::Uninstall{"work"}}));
  EXPECT_EQ(std::get<ServiceArgs>(parsed({"service", "install", "--user", "bob"}).command),
            (ServiceArgs{ServiceArgs::Install{{}, {}, {}, "bob"}}));
  EXPECT_EQ(std::get<ServiceArgs>(parsed({"service", "update-all"}).command),
            (ServiceArgs{ServiceArgs::UpdateAll{}}));
  // Without --listen the address is IPv4 loopback with port 0, which leaves the choice of a free
  // port to the system.
  EXPECT_EQ(std::get<HelperArgs>(parsed({"helper", "socks"}).command),
            (HelperArgs{SocksArgs{asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)}}));
  EXPECT_EQ(std::get<HelperArgs>(parsed({"helper", "socks", "--listen", "[::1]:1080"}).command),
            (HelperArgs{SocksArgs{asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 1080)}}));
  EXPECT_EQ(std::get<HelperArgs>(parsed({"helper", "udp"}).command), (HelperArgs{HelperArgs::Udp{}}));
  EXPECT_EQ(std::get<NetdArgs>(parsed({"netd", "install", "--user", "bob"}).command),
            (NetdArgs{NetdArgs::Install{"bob"}}));
  EXPECT_EQ(std::get<NetdArgs>(parsed({"netd", "serve"}).command), (NetdArgs{NetdArgs::Serve{}}));
  // --lang is kept as the word typed, in the outer record and not in the command's own, wherever
  // it stood on the line.
  EXPECT_EQ(parsed({"up", "--lang", "ru"}).lang, "ru");
  EXPECT_EQ(parsed({"--lang=auto", "status"}).lang, "auto");
}

TEST(CommandLine, HolderArgs) {
  // The later cases change this list by position: index 8 is the value of --mtu, and 11 and 12 are
  // --broker with its value. A word added before those shifts them.
  const std::vector<std::string> base = {"isolate-holder", "--tun-name", "vm0", "--tun-addr",
                                         "10.0.0.1/24", "--tun-addr6", "fd00::1/64", "--mtu",
                                         "1500", "--ipv6", "on", "--broker", "/b.sock",
                                         "--state-dir", "/s"};
  // Options left out take defaults: no DNS servers, the prefix "isolate" and control descriptor 3.
  HolderArgs defaults = std::get<HolderArgs>(parsed(base).command);
  EXPECT_EQ(defaults, (HolderArgs{"vm0", "10.0.0.1/24", "fd00::1/64", 1500, "on", {}, "/b.sock",
                                  "isolate", "/s", 3}));

  auto more = base;
  more.insert(more.end(), {"--dns-server", "1.1.1.1,8.8.8.8", "--prefix", "tmp1", "--dns-server",
                           "9.9.9.9", "--control-fd", "7"});
  HolderArgs full = std::get<HolderArgs>(parsed(more).command);
  EXPECT_EQ(full.dns_servers, (std::vector<std::string>{"1.1.1.1", "8.8.8.8", "9.9.9.9"}));
  EXPECT_EQ(full.prefix, "tmp1");
  EXPECT_EQ(full.control_fd, 7);

  // The first is one above the largest 16-bit value; the others are negative, have a trailing
  // letter, or are empty. Each must end as a usage error instead of wrapping round or being cut to
  // 15.
  for (const char* bad_mtu : {"65536", "-1", "15x", ""}) {
    auto words = base;
    words[8] = bad_mtu;
    auto outcome = parse(words);
    ASSERT_TRUE(std::holds_alternative<CliExit>(outcome)) << bad_mtu;
    EXPECT_EQ(std::get<CliExit>(outcome).status, 2);
  }
  auto missing = base;
  // The end of the range is not included, so this removes exactly two words, the option and its
  // value.
  missing.erase(missing.begin() + 11, missing.begin() + 13);  // --broker
  auto outcome = parse(missing);
  ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
  EXPECT_EQ(test::first_line(std::get<CliExit>(outcome).err), "--broker is required");
}

TEST(CommandLine, HiddenEntriesParseButAreNotListed) {
  // With --help the outcome is an exit and not a command, so taking the exit directly works for
  // any command path given.
  auto help = [](std::vector<std::string> words) {
    words.push_back("--help");
    return std::get<CliExit>(parse(words)).out;
  };
  EXPECT_EQ(help({}).find("isolate-holder"), std::string::npos);
  EXPECT_EQ(help({"netd"}).find("serve"), std::string::npos);
  EXPECT_NE(help({"netd"}).find("install"), std::string::npos);
  EXPECT_EQ(help({"up"}).find("--instance"), std::string::npos);
  EXPECT_EQ(help({"run"}).find("--instance"), std::string::npos);
  // The default address is part of the help text, so it has to change together with the default
  // itself.
  EXPECT_NE(help({"helper", "socks"}).find("127.0.0.1:0"), std::string::npos);
  // Hidden means left out of the help only: the same words still parse.
  EXPECT_TRUE(std::holds_alternative<Cli>(parse({"netd", "serve"})));
  EXPECT_TRUE(std::holds_alternative<Cli>(parse({"run", "--instance", "t", "ls"})));
}

// Every about and help text of the whole command tree, hidden entries included, in both
// languages, against the stored list: a text whose translation is missing shows up as English
// in its Russian line. The parser's own texts (help, version) stay English.
std::string option_name(const CLI::Option& o) {
  // The long name comes first because it is the stable label in the stored list. An argument with
  // neither a long nor a short name is positional, and the last return gives its plain name.
  if (!o.get_lnames().empty()) return "--" + o.get_lnames().front();
  if (!o.get_snames().empty()) return "-" + o.get_snames().front();
  return o.get_name(true);
}

// Walks both trees in step and writes, for each command and option, its path, the English text and
// the Russian text. The two are paired by position, not by name, so both languages must register
// their entries in the same order. Subcommands add their name to the path, as in "velmora profile
// show".
std::string command_texts(CLI::App& en, CLI::App& ru, const std::string& path) {
  std::string out = path + "\n  " + en.get_description() + "\n  " + ru.get_description() + "\n";
  auto eo = en.get_options();
  auto ro = ru.get_options();
  // A difference in size is reported but does not stop the walk, so the loop goes only as far as
  // the shorter list.
  EXPECT_EQ(eo.size(), ro.size()) << path;
  for (size_t i = 0; i < std::min(eo.size(), ro.size()); ++i) {
    out += path + " " + option_name(*eo[i]) + "\n  " + eo[i]->get_description() + "\n  " +
           ro[i]->get_description() + "\n";
  }
  // The empty filter makes CLI11 return all the subcommands, hidden ones too; called without an
  // argument it would return only those met while parsing, and none have been here.
  auto es = en.get_subcommands({});
  auto rs = ru.get_subcommands({});
  EXPECT_EQ(es.size(), rs.size()) << path;
  for (size_t i = 0; i < std::min(es.size(), rs.size()); ++i)
    out += command_texts(*es[i], *rs[i], path + " " + es[i]->get_name());
  return out;
}

TEST(CommandLine, EveryAboutAndHelpTextIsTranslated) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/tests/cli/golden/command_texts.txt");
  // Without this a missing list would look like a huge difference against empty text.
  ASSERT_TRUE(in);
  std::stringstream golden;
  golden << in.rdbuf();
  auto en = build_cli_command(Lang::en);
  auto ru = build_cli_command(Lang::ru);
  // An exact comparison, so adding, moving or rewording an option means updating the stored list
  // as well.
  EXPECT_EQ(command_texts(*en, *ru, "velmora"), golden.str());
}

// This search runs over the raw words and knows nothing of commands: it even finds a --lang after
// "--" that belongs to the program being run. The first --lang settles it, so "--lang auto --lang
// ru" is automatic. A missing, empty or unknown value also gives automatic instead of an error,
// and no result means the option is not there. The name must match exactly, so --LANG, --language
// and --langx=ru do not count.
TEST(LanguagePrescan, FirstMatchingArgumentWins) {
  struct {
    std::vector<std::string> words;
    std::optional<Lang> lang;
  } cases[] = {
      {{}, std::nullopt},
      {{"up"}, std::nullopt},
      {{"--lang", "ru", "up"}, Lang::ru},
      {{"up", "--lang=ru"}, Lang::ru},
      {{"run", "--", "ls", "--lang", "ru"}, Lang::ru},
      {{"up", "--lang"}, Lang::automatic},
      {{"up", "--lang="}, Lang::automatic},
      {{"up", "--lang", "klingon"}, Lang::automatic},
      {{"up", "--lang", "auto", "--lang", "ru"}, Lang::automatic},
      {{"up", "--LANG", "ru"}, std::nullopt},
      {{"up", "--language", "ru"}, std::nullopt},
      {{"up", "--langx=ru"}, std::nullopt},
      {{"up", "--lang", "en"}, Lang::en},
  };
  for (const auto& c : cases) {
    // The first word is the program, as in argv.
    std::vector<std::string> args = {"velmora"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(lang_from_arguments(args), c.lang) << args.size();
  }
}

// Only literal addresses are accepted, so a host name is not looked up. IPv6 needs brackets, since
// "::1:1080" could be an address with no port, and IPv4 must not have them. The port is required,
// digits only, from 0 to 65535; "+80" is refused though many number parsers would take it.
TEST(SocketAddress, Forms) {
  struct {
    const char* text;
    std::optional<asio::ip::tcp::endpoint> want;
  } cases[] = {
      {"127.0.0.1:0", asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)},
      {"[::1]:1080", asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 1080)},
      {"10.1.2.3:65535", asio::ip::tcp::endpoint(asio::ip::make_address("10.1.2.3"), 65535)},
      {"10.1.2.3:65536", std::nullopt},
      {"localhost:1080", std::nullopt},
      {"::1:1080", std::nullopt},
      {"[::1]", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
      {"", std::nullopt},
  };
  // A bad address comes back as no value, not as an exception.
  for (const auto& c : cases) EXPECT_EQ(parse_socket_address(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace velmora
