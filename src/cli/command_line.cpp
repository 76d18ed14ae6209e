/*
 * Turns the argument vector into a typed command record, or into an exit code with the text to
 * print. A static table describes commands and options; build_cli_command makes the CLI11 tree
 * from it and translates its texts. parse_command_line then works in a fixed order:
 * screen_arguments refuses or rewrites words against that tree, prepare_arguments adapts them to
 * the parser, the parser checks and rewrites values, and read_command copies them into records.
 * Option names tie the table to the readers, so a renamed option must change in both. The language
 * must be settled beforehand, since building the tree needs it.
 */
#include "cli/command_line.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "common/error.hpp"
#include "common/strings.hpp"
#include "config/values.hpp"

namespace velmora {

namespace {

// ---------------------------------------------------------------------------------------------
// The command table. It drives the parser, the help pages and the reading of the records.

enum class Kind {
  text,          // any UTF-8 text
  path,          // taken as the operating system passed it
  flag,          // no value
  socket_addr,   // IPv4:PORT or [IPv6]:PORT
  routing_mode,  // --mode
  dns_mode,      // --dns-mode
  log_level,     // --log
  optional_text, // an option whose value may be left out (the record then holds "")
  positional,    // an optional positional text
  required,      // a required positional text
  trailing,      // one or more texts up to the end, option-like words included
};

// One row makes one parser option in add_argument, where kind picks both the number of values and
// the check. A name with leading dashes makes an option, one without makes a positional.
struct ArgSpec {
  std::string_view name;        // "--profile-file", or the value name of a positional
  std::string_view value_name;  // shown in help
  Kind kind;
  std::string_view help;        // empty: none
  bool hidden = false;
  std::string_view default_value = {};
};

struct CommandSpec {
  std::string_view path;  // "up", "profile list"
  std::string_view about;
  bool hidden = false;
  std::vector<ArgSpec> args;
};

// Shared by the commands whose reader calls read_profile_args; a command that lacks one of these
// options would make get_option throw there.
const std::vector<ArgSpec> kProfileArgs = {
    {"--profile", "NAME", Kind::text, "Connection profile name from the profiles directory"},
    {"--profile-file", "PATH", Kind::path, "Read a single profile from an explicit TOML file"},
    {"--profiles-dir", "DIR", Kind::path,
     "Override the profiles directory (default: ~/.config/velmora/profiles)"},
};

const std::vector<ArgSpec> kConnectionArgs = {
    {"--host", "[USER@]HOST[:PORT]", Kind::text,
     "Use HOST with the built-in defaults instead of a profile. Cannot be combined with --profile "
     "or --profile-file"},
    {"--run-as", "USER", Kind::text, "Run ssh/apps as this user (used by the systemd service)"},
    {"--password-file", "PATH", Kind::path,
     "Read the SSH password from PATH for this run only (not stored)"},
    {"--socks", "IP:PORT", Kind::socket_addr, "Use an existing SOCKS5 proxy instead of spawning ssh"},
    {"--mode", "global|local|isolate", Kind::routing_mode,
     "Override the routing mode (global, local or isolate)"},
    {"--dns-mode", "override|off", Kind::dns_mode, "Override the DNS mode (override or off)"},
    {"--dns-server", "IP[,IP]|system", Kind::text,
     "Override DNS servers (comma-separated IPs, or `system` for the DNS configured on the SSH "
     "server)"},
    {"--exclude-routes", "LIST", Kind::text, "Override exclude_routes (comma-separated CIDRs)"},
    {"--exclude-apps", "LIST", Kind::text,
     "Override exclude_apps (comma-separated cgroup paths or aliases)"},
    {"--include-apps", "LIST", Kind::text,
     "Override include_apps (comma-separated cgroup paths or aliases)"},
    {"--log", "LEVEL", Kind::log_level, "Override the profile log level"},
    {"--instance", "ID", Kind::text, "Internal: temporary isolate instance started by `run`", true},
};

std::vector<ArgSpec> concat(std::initializer_list<std::vector<ArgSpec>> parts) {
  std::vector<ArgSpec> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Built on the first call and kept for the process. A parent must stand before its nested
// commands, because build_cli_command looks it up in the tree made so far: "profile" comes before
// "profile list". isolate-holder has no arguments here since define_holder_args adds them.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      {"up", "Bring the tunnel up in the foreground", false, concat({kProfileArgs, kConnectionArgs})},
      {"ssh-check", "Start master + helper + ssh -L, verify SOCKS5 and exit (diagnostics)", false,
       concat({kProfileArgs, kConnectionArgs})},
      {"down", "Stop a running instance and restore DNS from the state file", false,
       concat({kProfileArgs,
               {{"--restore-dns", "", Kind::flag,
                 "Restore DNS even if the running process could not (default: always)"},
                {"--all", "", Kind::flag, "Also stop temporary per-run isolate tunnels"}}})},
      {"status", "Show the state file / running instance", false, kProfileArgs},
      {"apps", "List running applications, their cgroups and filter status", false,
       concat({kProfileArgs,
               {{"--all", "", Kind::flag, "Also list system services and other users' processes"},
                {"--user", "USER", Kind::optional_text,
                 "Only list applications of this user (name or uid). Without a value, lists the "
                 "current user's applications"}}})},
      {"apply-apps", "Apply a changed app list to the running tunnel (no reconnect)", false,
       {{"--socket", "PATH", Kind::path, "Control socket of a running tunnel (default: autodetect)"},
        {"--state-dir", "DIR", Kind::path,
         "State directory of the running tunnel (control.sock lives there)"},
        {"--include", "LIST", Kind::text, "New include_apps list (mode=local)"},
        {"--exclude", "LIST", Kind::text, "New exclude_apps list (mode=global)"}}},
      {"run", "Launch an application inside the tunnel (per-app filter in global/local)", false,
       concat({kProfileArgs, kConnectionArgs,
               {{"--persist", "", Kind::flag,
                 "Reuse the shared tunnel and keep it running after the application exits. In "
                 "isolate mode the default is a temporary tunnel that is stopped together with the "
                 "application"},
                {"COMMAND", "COMMAND", Kind::trailing, "Command to start, with optional arguments"}}})},
      {"profile", "Manage connection profiles", false, {}},
      {"service", "Install/remove a systemd service from a profile", false, {}},
      {"helper", "Server-side helper (runs on the SSH host)", false, {}},
      {"netd", "Manage the privileged systemd helper (velmora-netd)", false, {}},
      {"isolate-holder", "Experimental rootless network-namespace holder", true, {}},
      {"profile list", "List profiles and mark the default one", false,
       {{"--profiles-dir", "DIR", Kind::path, ""}}},
      {"profile show", "Print a profile as TOML (or the resolved file path with --path)", false,
       {{"NAME", "NAME", Kind::positional, "Profile name (default: the default profile)"},
        {"--profiles-dir", "DIR", Kind::path, ""},
        {"--path", "", Kind::flag, ""}}},
      {"service install", "Install and enable a systemd service from a profile. Requires root",
       false,
       {{"--profile", "NAME", Kind::text, "Profile name (default: the default profile)"},
        {"--profile-file", "PATH", Kind::path,
         "Read the profile from this TOML file instead of the profiles dir"},
        {"--profiles-dir", "DIR", Kind::path, ""},
        {"--user", "USER", Kind::text, "User ssh should run as (default: SUDO_USER / PKEXEC_UID)"}}},
      {"service list", "List installed profile services", false, {}},
      {"service update-all", "Update all installed profile services to the current binary and units",
       false, {}},
      {"service uninstall", "Stop, disable and remove a profile service", false,
       {{"NAME", "NAME", Kind::required, "Profile service name"}}},
      {"helper socks", "SOCKS5 server on loopback (CONNECT only)", false,
       {{"--listen", "IP:PORT", Kind::socket_addr, "Listen address; must be loopback", false,
         "127.0.0.1:0"}}},
      {"helper udp", "UDP-over-TCP gateway on stdin/stdout", false, {}},
      {"netd serve", "Run the privileged helper (usually started by systemd socket activation)", true,
       {}},
      {"netd install", "Install the helper and its systemd units. Requires root", false,
       {{"--user", "USER", Kind::text,
         "User allowed to use the helper (default: SUDO_USER / PKEXEC_UID)"}}},
      {"netd uninstall", "Remove the helper and its systemd units. Requires root", false, {}},
  };
  return table;
}

// Commands that need one of their nested commands.
constexpr std::string_view kParentCommands[] = {"profile", "service", "helper", "netd"};

constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// ---------------------------------------------------------------------------------------------
// Value checks. Each returns the message that refuses the value, or "" (and may rewrite it).

std::string check_utf8(std::string& value) {
  return is_valid_utf8(value) ? std::string() : "invalid UTF-8 was detected";
}

// Checks the form only and leaves the text alone; the readers parse it again to get the endpoint.
std::string check_socket_addr(std::string& value) {
  return parse_socket_address(value) ? std::string() : "invalid socket address syntax";
}

// The option parsers of the configuration module; the record receives their results.
template <class F>
std::string rewrite_with(std::string& value, F&& parse) {
  // value changes only when parse returns. A thrown Error leaves it as typed and its message
  // becomes the refusal, so no exception of this type passes through the parser.
  try {
    value = parse(value);
  } catch (const Error& e) {
    return e.message();
  }
  return {};
}

// Stores the text form of the parsed mode, not what the user typed, so read_up_args can compare
// with fixed words.
std::string check_routing_mode(std::string& value) {
  return rewrite_with(value, [](const std::string& v) {
    return std::string(to_text(parse_mode_option(v)));
  });
}

std::string check_dns_mode(std::string& value) {
  return rewrite_with(value, [](const std::string& v) {
    return std::string(to_text(parse_dns_mode_option(v)));
  });
}

std::string check_log_level(std::string& value) {
  if (!is_valid_utf8(value)) return check_utf8(value);
  return rewrite_with(value, [](const std::string& v) { return parse_log_level(v); });
}

// from_chars takes no plus sign, so one is skipped first. The whole text must be used up and fit
// T: for uint16_t "+1500" passes, while "12x", "" and "70000" are refused, the last with "70000 is
// not a number in 0..=65535".
template <class T>
std::string check_integer(std::string& value) {
  T out{};
  const char* first = value.data();
  const char* last = value.data() + value.size();
  if (first != last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, out);
  if (first == last || ec != std::errc() || ptr != last)
    return fmt::format("{} is not a number in {}..={}", value, std::numeric_limits<T>::min(),
                       std::numeric_limits<T>::max());
  return {};
}

CLI::Validator validator(std::function<std::string(std::string&)> f) {
  // No description: the value name alone stands in the help.
  return CLI::Validator(std::move(f), "");
}

// ---------------------------------------------------------------------------------------------
// Building the tree.

CLI::App* find_command(CLI::App& top, std::string_view path) {
  // Descends one word at a time, so "profile list" goes to profile and then to list.
  // get_subcommand throws for a name not yet added, hence the order of the table; an empty path
  // returns top itself.
  CLI::App* app = &top;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto blank = rest.find(' ');
    std::string name(rest.substr(0, blank));
    app = app->get_subcommand(name);
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  }
  return app;
}

// Added to the top and to the table's commands as separate options, so the parser does not notice
// --lang on two levels; parse_command_line counts them through lang_values.
void add_lang_option(CLI::App& app) {
  app.add_option("--lang")
      ->description("UI and report language")
      ->type_name("auto|en|ru")
      ->check(validator(check_utf8))
      ->check(CLI::IsMember({"auto", "en", "ru"}));
}

void add_argument(CLI::App& app, const ArgSpec& spec) {
  std::string name(spec.name);
  std::string help(spec.help);
  CLI::Option* opt = nullptr;
  switch (spec.kind) {
    case Kind::flag:
      opt = app.add_flag(name);
      break;
    case Kind::trailing:
      // Takes one or more words with no practical upper limit. prepare_arguments puts "--" in
      // front of them, so words with leading dashes land here too.
      opt = app.add_option(name)
                ->expected(1, std::numeric_limits<int>::max())
                ->allow_extra_args()
                ->required();
      break;
    case Kind::required:
      opt = app.add_option(name)->required();
      break;
    case Kind::optional_text:
      // Accepts --user alone as well as --user NAME; read_command tells the two apart from an
      // absent option.
      opt = app.add_option(name)->expected(0, 1);
      break;
    default:
      opt = app.add_option(name);
      break;
  }
  opt->description(help);
  // Every argument may be given once, flags included.
  if (spec.kind != Kind::trailing) opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  if (spec.kind != Kind::flag) opt->type_name(std::string(spec.value_name));
  // A positional is shown by its own name in the help, so a value name would print it twice.
  if (opt->get_positional()) opt->type_name("");
  switch (spec.kind) {
    case Kind::text:
    case Kind::optional_text:
    case Kind::positional:
    case Kind::required:
    case Kind::trailing:
      opt->check(validator(check_utf8));
      break;
    case Kind::socket_addr:
      opt->check(validator(check_utf8))->check(validator(check_socket_addr));
      break;
    case Kind::routing_mode:
      // transform keeps what the validator writes into the value, where check would run it on a
      // copy. The normalised word must reach the reader, so check will not do here.
      opt->transform(validator(check_routing_mode));
      break;
    case Kind::dns_mode:
      opt->transform(validator(check_dns_mode));
      break;
    case Kind::log_level:
      opt->transform(validator(check_log_level));
      break;
    case Kind::path:
    case Kind::flag:
      break;
  }
  if (!spec.default_value.empty()) opt->default_str(std::string(spec.default_value))->capture_default_str();
  if (!spec.default_value.empty()) opt->default_val(std::string(spec.default_value));
  // An empty group hides the option from the help; it still parses.
  if (spec.hidden) opt->group("");
}

bool is_parser_option(const CLI::Option* opt) {
  return opt->check_lname("help") || opt->check_lname("version");
}

// Replaces every about and help text of `app` and its nested commands by its translation.
void translate(CLI::App& app, Lang lang) {
  // The current text is what tr looks up, so a tree is translated once, right after it is built.
  // Empty texts are skipped, and the help command keeps its English about.
  std::string about = app.get_description();
  if (!about.empty() && app.get_name() != "help") app.description(std::string(tr(lang, about)));
  for (CLI::Option* opt : app.get_options()) {
    if (is_parser_option(opt)) continue;
    std::string help = opt->get_description();
    if (!help.empty()) opt->description(std::string(tr(lang, help)));
  }
  // With an empty filter get_subcommands lists the defined commands, hidden ones included; without
  // an argument it would list the parsed ones, of which there are none yet.
  for (CLI::App* sub : app.get_subcommands({})) translate(*sub, lang);
}

}  // namespace

// Built by hand because no Kind stands for an integer or a comma-separated list. read_holder_args
// reads these names back, so the two functions must change together.
void define_holder_args(CLI::App& holder) {
  auto required_text = [&](const char* name, const char* value_name) {
    holder.add_option(name)
        ->type_name(value_name)
        ->required()
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->check(validator(check_utf8));
  };
  required_text("--tun-name", "TUN_NAME");
  required_text("--tun-addr", "TUN_ADDR");
  required_text("--tun-addr6", "TUN_ADDR6");
  holder.add_option("--mtu")
      ->type_name("MTU")
      ->required()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->check(validator(check_integer<uint16_t>));
  required_text("--ipv6", "IPV6");
  // "A,B" gives two values, and a repeated option adds to them instead of being refused. It is not
  // required: without it the list stays empty.
  holder.add_option("--dns-server")
      ->type_name("IP")
      ->delimiter(',')
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(validator(check_utf8));
  holder.add_option("--broker")->type_name("BROKER")->required()->multi_option_policy(
      CLI::MultiOptionPolicy::Throw);
  holder.add_option("--prefix")
      ->type_name("PREFIX")
      ->group("")
      ->default_val("isolate")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->check(validator(check_utf8));
  holder.add_option("--state-dir")->type_name("STATE_DIR")->required()->multi_option_policy(
      CLI::MultiOptionPolicy::Throw);
  holder.add_option("--control-fd")
      ->type_name("CONTROL_FD")
      ->default_val("3")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->check(validator(check_integer<int32_t>));
}

std::unique_ptr<CLI::App> build_cli_command(Lang lang) {
  auto top = std::make_unique<CLI::App>("TUN VPN client over ssh -D (SOCKS5)", "velmora");
  top->set_version_flag("-V,--version", fmt::format("velmora {}", kProgramVersion));
  top->require_subcommand(1);
  top->get_formatter()->column_width(34);
  add_lang_option(*top);
  for (const CommandSpec& spec : command_table()) {
    auto blank = spec.path.rfind(' ');
    CLI::App* parent =
        blank == std::string_view::npos ? top.get() : find_command(*top, spec.path.substr(0, blank));
    std::string name(blank == std::string_view::npos ? spec.path : spec.path.substr(blank + 1));
    CLI::App* app = parent->add_subcommand(name, std::string(spec.about));
    for (const ArgSpec& arg : spec.args) add_argument(*app, arg);
    // --lang is global: every command accepts it before or after its own arguments.
    add_lang_option(*app);
    if (spec.hidden) app->group("");
    if (std::find(std::begin(kParentCommands), std::end(kParentCommands), spec.path) !=
        std::end(kParentCommands))
      app->require_subcommand(1);
    // The two lists belong to different modes, local and global, so the parser refuses them
    // together.
    if (spec.path == "apply-apps")
      app->get_option("--include")->excludes(app->get_option("--exclude"));
    if (spec.path == "isolate-holder") define_holder_args(*app);
  }
  // The parser's own help command; answered before parsing (see parse_command_line).
  top->add_subcommand("help", std::string(kHelpCommandAbout));
  translate(*top, lang);
  return top;
}

// The last colon splits host and port, so "[::1]:1080" gives "[::1]" and "1080". IPv6 needs the
// brackets: "::1:1080" leaves the host "::1", which the IPv4 branch refuses. A host name is
// refused too, as nothing is resolved here.
std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  uint16_t port = 0;
  // The port must be digits to the end and fit 16 bits: "80x", "+80" and "65536" are refused,
  // while 0 passes, which the default of `helper socks` needs.
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || ptr != port_text.data() + port_text.size())
    return std::nullopt;
  asio::error_code err;
  asio::ip::address address;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    address = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), err);
  } else {
    address = asio::ip::make_address_v4(std::string(host), err);
  }
  if (err) return std::nullopt;
  return asio::ip::tcp::endpoint(address, port);
}

// Scans the raw words because the language is needed before the tree exists, and so before
// parsing. The first --lang decides: an unknown value, or none after it, gives automatic, while
// nullopt means that the option is absent and lets settle_lang use the saved setting.
std::optional<Lang> lang_from_arguments(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string_view> value;
    if (a.starts_with("--lang=")) {
      value = std::string_view(a).substr(7);
    } else if (a == "--lang") {
      if (i + 1 >= args.size()) return Lang::automatic;
      value = args[i + 1];
    } else {
      continue;
    }
    return parse_lang(*value).value_or(Lang::automatic);
  }
  return std::nullopt;
}

// The saved setting is loaded only when no --lang was found; an explicit automatic does not fall
// back to it.
Lang settle_lang(const std::vector<std::string>& args) {
  std::optional<Lang> named = lang_from_arguments(args);
  return detect_lang(named ? *named : load_ui_lang());
}

// The last branch takes what the others leave, which is the holder's record. A new alternative in
// Command needs a branch of its own, or it is reported as isolate-holder.
std::string_view command_name(const Command& command) {
  return std::visit(
      [](const auto& c) -> std::string_view {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, UpCommand>) return "up";
        else if constexpr (std::is_same_v<T, SshCheckCommand>) return "ssh-check";
        else if constexpr (std::is_same_v<T, DownArgs>) return "down";
        else if constexpr (std::is_same_v<T, StatusArgs>) return "status";
        else if constexpr (std::is_same_v<T, AppsArgs>) return "apps";
        else if constexpr (std::is_same_v<T, ApplyAppsArgs>) return "apply-apps";
        else if constexpr (std::is_same_v<T, RunArgs>) return "run";
        else if constexpr (std::is_same_v<T, ProfileCommandArgs>) return "profile";
        else if constexpr (std::is_same_v<T, ServiceArgs>) return "service";
        else if constexpr (std::is_same_v<T, HelperArgs>) return "helper";
        else if constexpr (std::is_same_v<T, NetdArgs>) return "netd";
        else return "isolate-holder";
      },
      command);
}

UpArgs UpArgs::profile_only(const ProfileArgs& profile) {
  UpArgs args;
  args.profile_args = profile;
  return args;
}

// ---------------------------------------------------------------------------------------------
// Reading a parse result into the records.

namespace {

// A usage error found while reading the parse result.
struct ReadError {
  std::string message;
};

// The value after its checks (which may have rewritten it), or the default when not given.
std::optional<std::string> text_of(CLI::App& app, const std::string& name) {
  // get_option throws for an undefined name, and that is no ReadError, so the name must exist on
  // this command.
  CLI::Option* opt = app.get_option(name);
  if (opt->count() == 0) {
    // The default counts only when the option was not given; one given with an empty value is
    // returned as the empty text, not replaced.
    if (!opt->get_default_str().empty()) return opt->get_default_str();
    return std::nullopt;
  }
  const auto& values = opt->reduced_results();
  if (values.empty()) return std::nullopt;
  return values.front();
}

// A second guard behind the parser's own required check; field is the name used in the message. An
// option with a default passes it even when it was not given.
std::string required_of(CLI::App& app, const std::string& name, const char* field) {
  auto value = text_of(app, name);
  if (!value)
    throw ReadError{fmt::format("the following required argument was not provided: {}", field)};
  return *value;
}

// Counts occurrences and ignores a value, which works because screen_arguments has refused forms
// such as "--all=false".
bool flag_of(CLI::App& app, const std::string& name) { return app.get_option(name)->count() > 0; }

ProfileArgs read_profile_args(CLI::App& app) {
  return {text_of(app, "--profile"), text_of(app, "--profile-file"), text_of(app, "--profiles-dir")};
}

UpArgs read_up_args(CLI::App& app) {
  UpArgs args;
  args.profile_args = read_profile_args(app);
  args.host = text_of(app, "--host");
  args.run_as = text_of(app, "--run-as");
  args.password_file = text_of(app, "--password-file");
  // The text has passed check_socket_addr, so parsing it again is expected to succeed; a nullopt
  // would look like an absent option.
  if (auto socks = text_of(app, "--socks")) args.socks = parse_socket_address(*socks);
  if (auto mode = text_of(app, "--mode")) {
    // The transform has stored a normalised word and refused unknown ones, so what is neither
    // global nor local is isolate. A new mode needs a branch here, or it would run as isolate.
    args.mode = *mode == "global" ? RoutingMode::global
                : *mode == "local" ? RoutingMode::local
                                   : RoutingMode::isolate;
  }
  if (auto dns = text_of(app, "--dns-mode"))
    args.dns_mode = *dns == "off" ? DnsMode::off : DnsMode::override;
  args.dns_server = text_of(app, "--dns-server");
  args.exclude_routes = text_of(app, "--exclude-routes");
  args.exclude_apps = text_of(app, "--exclude-apps");
  args.include_apps = text_of(app, "--include-apps");
  args.log = text_of(app, "--log");
  args.instance = text_of(app, "--instance");
  return args;
}

template <class T>
T integer_of(const std::string& text) {
  // The result of from_chars is not looked at, because check_integer has accepted the same text
  // for the same type. T must therefore match the one in define_holder_args; text that does not
  // fit would leave 0.
  T out{};
  const char* first = text.data();
  if (!text.empty() && *first == '+') ++first;
  std::from_chars(first, text.data() + text.size(), out);
  return out;
}

HolderArgs read_holder_args(CLI::App& app) {
  HolderArgs args;
  args.tun_name = required_of(app, "--tun-name", "tun_name");
  args.tun_addr = required_of(app, "--tun-addr", "tun_addr");
  args.tun_addr6 = required_of(app, "--tun-addr6", "tun_addr6");
  args.mtu = integer_of<uint16_t>(required_of(app, "--mtu", "mtu"));
  args.ipv6 = required_of(app, "--ipv6", "ipv6");
  // An empty value, as from "--dns-server=", adds no server.
  for (const std::string& value : app.get_option("--dns-server")->reduced_results())
    if (!value.empty()) args.dns_servers.push_back(value);
  args.broker = required_of(app, "--broker", "broker");
  args.prefix = required_of(app, "--prefix", "prefix");
  args.state_dir = required_of(app, "--state-dir", "state_dir");
  args.control_fd = integer_of<int32_t>(required_of(app, "--control-fd", "control_fd"));
  return args;
}

// Without a filter get_subcommands gives the commands that were parsed, in their order; the tree
// allows one per level.
CLI::App* chosen(CLI::App& app) {
  auto subs = app.get_subcommands();
  return subs.empty() ? nullptr : subs.front();
}

CLI::App& chosen_nested(CLI::App& app) {
  CLI::App* sub = chosen(app);
  if (sub == nullptr) throw ReadError{"a subcommand is required but one was not provided"};
  return *sub;
}

// Compares with the names in the command table; a command added there without a branch here ends
// in the last throw as a usage error.
Command read_command(CLI::App& top) {
  CLI::App* cmd = chosen(top);
  if (cmd == nullptr) throw ReadError{"a subcommand is required but one was not provided"};
  const std::string& name = cmd->get_name();
  if (name == "up") return UpCommand{read_up_args(*cmd)};
  if (name == "ssh-check") return SshCheckCommand{read_up_args(*cmd)};
  if (name == "down")
    return DownArgs{read_profile_args(*cmd), flag_of(*cmd, "--restore-dns"), flag_of(*cmd, "--all")};
  if (name == "status") return StatusArgs{read_profile_args(*cmd)};
  if (name == "apps") {
    AppsArgs args{read_profile_args(*cmd), flag_of(*cmd, "--all"), std::nullopt};
    CLI::Option* user = cmd->get_option("--user");
    // Three outcomes: absent leaves nullopt, --user alone gives "", and --user NAME gives the
    // name. text_of is not used because it turns an empty result list into nullopt, the same as
    // absent.
    if (user->count() > 0)
      args.user = user->reduced_results().empty() ? "" : user->reduced_results().front();
    return args;
  }
  if (name == "apply-apps")
    return ApplyAppsArgs{text_of(*cmd, "--socket"), text_of(*cmd, "--state-dir"),
                         text_of(*cmd, "--include"), text_of(*cmd, "--exclude")};
  if (name == "run") {
    RunArgs args{read_up_args(*cmd), flag_of(*cmd, "--persist"),
                 cmd->get_option("COMMAND")->reduced_results()};
    if (args.command.empty())
      throw ReadError{"the following required argument was not provided: command"};
    return args;
  }
  if (name == "profile") {
    CLI::App& sub = chosen_nested(*cmd);
    if (sub.get_name() == "list") return ProfileCommandArgs{ProfileCommandArgs::List{text_of(sub, "--profiles-dir")}};
    return ProfileCommandArgs{ProfileCommandArgs::Show{text_of(sub, "NAME"), text_of(sub, "--profiles-dir"),
                                                       flag_of(sub, "--path")}};
  }
  if (name == "service") {
    CLI::App& sub = chosen_nested(*cmd);
    const std::string& s = sub.get_name();
    if (s == "install")
      return ServiceArgs{ServiceArgs::Install{text_of(sub, "--profile"), text_of(sub, "--profile-file"),
                                              text_of(sub, "--profiles-dir"), text_of(sub, "--user")}};
    if (s == "list") return ServiceArgs{ServiceArgs::List{}};
    if (s == "update-all") return ServiceArgs{ServiceArgs::UpdateAll{}};
    return ServiceArgs{ServiceArgs::Uninstall{required_of(sub, "NAME", "name")}};
  }
  if (name == "helper") {
    CLI::App& sub = chosen_nested(*cmd);
    if (sub.get_name() == "udp") return HelperArgs{HelperArgs::Udp{}};
    auto listen = parse_socket_address(required_of(sub, "--listen", "listen"));
    if (!listen) throw ReadError{"the following required argument was not provided: listen"};
    return HelperArgs{SocksArgs{*listen}};
  }
  if (name == "netd") {
    CLI::App& sub = chosen_nested(*cmd);
    if (sub.get_name() == "serve") return NetdArgs{NetdArgs::Serve{}};
    if (sub.get_name() == "install") return NetdArgs{NetdArgs::Install{text_of(sub, "--user")}};
    return NetdArgs{NetdArgs::Uninstall{}};
  }
  if (name == "isolate-holder") return read_holder_args(*cmd);
  throw ReadError{fmt::format("the subcommand '{}' wasn't recognized", name)};
}

// The --lang values given anywhere on the chosen commands.
std::vector<std::string> lang_values(CLI::App& top) {
  // Walks from the top down the parsed commands and collects what each level got. "velmora --lang
  // en up --lang ru" gives en and ru, which the parser accepts because each level has its own
  // option.
  std::vector<std::string> values;
  for (CLI::App* app = &top; app != nullptr; app = chosen(*app)) {
    CLI::Option* opt = app->get_option_no_throw("--lang");
    if (opt == nullptr) continue;
    for (const std::string& value : opt->reduced_results()) values.push_back(value);
  }
  return values;
}

std::string basename_of(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return base.empty() ? std::string("velmora") : std::string(base);
}

// Flags expect no items and so give false; --user, whose value may be left out, expects up to one
// and gives true.
bool takes_value(const CLI::Option* opt) { return opt->get_items_expected_max() > 0; }

// Where the command words of the arguments begin: the index after "--lang VALUE" pairs and
// other top-level options. npos when there is none.
std::size_t first_command_word(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The two-word form hides its value: in "velmora --lang ru run" the word ru is skipped and 3
    // is returned. "--lang=ru" is one word and falls to the dash test below.
    if (a == "--lang") {
      ++i;
      continue;
    }
    if (a.size() > 1 && a[0] == '-') continue;
    return i;
  }
  return std::string::npos;
}

// Rewrites the arguments for the parser:
//  - "--name=" becomes "--name" and an empty value, so that the empty text is taken as written;
//  - the words of `run COMMAND…` are put after "--", so that option-like words belong to them.
std::vector<std::string> prepare_arguments(CLI::App& top, std::vector<std::string> args) {
  // args must hold the program name, since the search for "--" starts one past the beginning. end
  // marks where words stop being velmora's own: at the "--" or, without one, at the end of the
  // list.
  std::size_t cmd = first_command_word(args);
  std::size_t end = args.size();
  if (cmd != std::string::npos && args[cmd] == "run") {
    CLI::App* run = top.get_subcommand("run");
    for (std::size_t i = cmd + 1; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--") {
        end = i;
        break;
      }
      if (a.size() > 1 && a[0] == '-') {
        std::string name = a.substr(0, a.find('='));
        const CLI::Option* opt = run->get_option_no_throw(name);
        // An option's value in the next word is stepped over, else it would pass for the program:
        // in "run --profile work firefox -P x" the separator goes before firefox, not before work.
        if (opt != nullptr && takes_value(opt) && a.find('=') == std::string::npos) ++i;
        continue;
      }
      // This shifts the words from i on and ends the use of a, so the loop stops right after.
      args.insert(args.begin() + static_cast<std::ptrdiff_t>(i), "--");
      end = i;
      break;
    }
  } else {
    auto dashes = std::find(args.begin() + 1, args.end(), std::string("--"));
    end = static_cast<std::size_t>(dashes - args.begin());
  }
  std::vector<std::string> out;
  out.reserve(args.size() + 4);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes a lone trailing "=" only: "--profile=" becomes "--profile" and "", while
    // "--profile=a=" stays, since its first "=" is not the last byte. From end on, words are
    // copied untouched, so an application gets its own "--x=" as typed.
    if (i > 0 && i < end && a.size() > 3 && a.starts_with("--") && a.back() == '=' &&
        a.find('=') == a.size() - 1) {
      out.push_back(a.substr(0, a.size() - 1));
      out.emplace_back();
      continue;
    }
    out.push_back(a);
  }
  return out;
}

// Lets the parser format the message as for its own errors, then fixes the code at 2; what exit
// returns is ignored. InvalidError just has to be non-zero, so that the text counts as an error.
CliExit usage_error(CLI::App& top, const std::string& message) {
  std::ostringstream out, err;
  top.exit(CLI::ParseError(message, CLI::ExitCodes::InvalidError), out, err);
  return CliExit{2, out.str(), err.str()};
}

// The nested command of `app` called `name`, or nullptr.
CLI::App* nested_named(CLI::App& app, std::string_view name) {
  for (CLI::App* sub : app.get_subcommands({}))
    if (sub->get_name() == name) return sub;
  return nullptr;
}

bool has_nested(CLI::App& app) { return !app.get_subcommands({}).empty(); }

// What the parser would let through or misread, found by walking the words along the command
// tree: a flag given a value ("--all=false" would set nothing or the wrong thing), one dash
// before several letters ("-host" would be read as "-h" and ask for help), and "help" at the
// place of a command word. Returns the refusal, or the arguments to parse (with a help request
// rewritten as "COMMAND… --help").
std::variant<std::string, std::vector<std::string>> screen_arguments(
    CLI::App& top, std::vector<std::string> args) {
  // app is the command reached so far. Options are looked up on it, so --all after down is tested
  // against down's options, and words before the command against the top's.
  CLI::App* app = &top;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.starts_with("--")) {
      const auto eq = a.find('=');
      const std::string name = a.substr(0, eq);
      const CLI::Option* opt = app->get_option_no_throw(name);
      if (opt == nullptr) continue;  // the parser reports it
      if (!takes_value(opt)) {
        if (eq != std::string::npos) return fmt::format("{} takes no value (given {})", name, a);
        continue;
      }
      // The value follows as the next word; an optional one only when it is no option.
      if (eq == std::string::npos && i + 1 < args.size() &&
          (opt->get_items_expected_min() > 0 || !args[i + 1].starts_with("-")))
        ++i;
      continue;
    }
    // The short options have one letter, such as -h and -V, so a longer word with one dash is
    // refused; those two and a lone "-" pass on the next line.
    if (a.size() > 2 && a[0] == '-')
      return fmt::format("The following argument was not expected: {}", a);
    if (a.starts_with("-")) continue;
    // Tested before the help word, so `run help` starts a program called help, and the program's
    // own arguments stay unscreened.
    if (app->get_name() == "run") break;  // COMMAND words from here on
    // has_nested keeps help usable as plain text where no command word can follow: "profile show
    // help" asks for a profile called help.
    if (a == "help" && has_nested(*app)) {
      // "help [COMMAND…]", at any level: the help of that command, on standard output.
      std::vector<std::string> rewritten(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
      for (std::size_t j = i + 1; j < args.size(); ++j) {
        const std::string& w = args[j];
        // The language is fixed by now, so the pair is dropped; leaving its value in place would
        // make it a command word.
        if (w == "--lang") {
          ++j;
          continue;
        }
        if (w.starts_with("-")) continue;
        CLI::App* sub = nested_named(*app, w);
        // Each word must exist below the one before: "help profile list" becomes "profile list
        // --help", while "help list" is refused.
        if (sub == nullptr) return fmt::format("the subcommand '{}' wasn't recognized", w);
        rewritten.push_back(w);
        app = sub;
      }
      rewritten.emplace_back("--help");
      return rewritten;
    }
    if (CLI::App* sub = nested_named(*app, a)) app = sub;
  }
  return args;
}

}  // namespace

ParseOutcome parse_command_line(Lang lang, const std::vector<std::string>& raw) {
  std::unique_ptr<CLI::App> top = build_cli_command(lang);
  top->name(basename_of(raw.empty() ? std::string_view("velmora") : std::string_view(raw[0])));
  // Guarantees a first element, which screen_arguments and prepare_arguments skip as the program
  // name.
  std::vector<std::string> args = raw.empty() ? std::vector<std::string>{"velmora"} : raw;

  // No argument at all, or a command that needs a nested one given alone: its help, as an error.
  if (args.size() == 1) return CliExit{2, "", top->help()};
  if (args.size() == 2 && std::find(std::begin(kParentCommands), std::end(kParentCommands),
                                    args[1]) != std::end(kParentCommands))
    return CliExit{2, "", top->get_subcommand(args[1])->help(top->get_name())};

  // Comes before prepare_arguments because the screen needs the words as typed: "--all=" is
  // refused for its "=", which the later split into "--all" and "" would hide.
  auto screened = screen_arguments(*top, std::move(args));
  if (auto* refused = std::get_if<std::string>(&screened)) return usage_error(*top, *refused);
  args = std::move(std::get<std::vector<std::string>>(screened));

  std::vector<std::string> prepared = prepare_arguments(*top, args);
  // CLI11's parse of a vector takes the words last first and without the program name, so rend() -
  // 1 drops element 0: velmora up --mode local becomes local, --mode, up.
  std::vector<std::string> reversed(prepared.rbegin(), prepared.rend() - 1);
  try {
    top->parse(reversed);
  } catch (const CLI::ParseError& e) {
    // Help and version requests arrive as ParseError too, with code 0 and their text on out. The
    // parser's other codes are merged into 2.
    std::ostringstream out, err;
    int code = top->exit(e, out, err);
    return CliExit{code == 0 ? 0 : 2, out.str(), err.str()};
  }

  Cli cli;
  try {
    std::vector<std::string> langs = lang_values(*top);
    // Catches --lang given on two levels and words it like the parser's own error for a repeated
    // option.
    if (langs.size() > 1)
      return usage_error(*top, CLI::ArgumentMismatch::AtMost("--lang", 1, langs.size()).what());
    if (!langs.empty()) cli.lang = langs.front();
    cli.command = read_command(*top);
  } catch (const ReadError& e) {
    return usage_error(*top, e.message);
  }
  return cli;
}

}  // namespace velmora
