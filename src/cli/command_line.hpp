// The command line of velmora: the command tree and its help texts. A parse fills the records of
// config/args.hpp.
//
// One table of commands (command_line.cpp) drives both the parser and the help pages. Every about and help
// text we write goes through `tr`; what the parser writes itself (usage lines, headings, its error
// messages) stays its own, in English.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "config/args.hpp"
#include "config/modes.hpp"
#include "text/text.hpp"

namespace CLI {
class App;
}

namespace velmora {

// The language named by the first "--lang VALUE" or "--lang=VALUE" among the arguments after
// the program name (a missing or unknown value gives automatic); none when no argument matches.
std::optional<Lang> lang_from_arguments(const std::vector<std::string>& args);

// The interface language of a normal start: the arguments' --lang, else ui.toml, then the
// locale variables.
Lang settle_lang(const std::vector<std::string>& args);

// The command's name as typed ("up", "ssh-check", …, "isolate-holder").
std::string_view command_name(const Command& command);

// The command tree with every about and help text in `lang`.
std::unique_ptr<CLI::App> build_cli_command(Lang lang);

// Adds the options of the hidden isolate-holder command to `holder`.
void define_holder_args(CLI::App& holder);

// What a parse that stops the process leaves behind: the text for each stream and the status
// (0 after help or version, 2 after a usage error or a help shown as an error).
struct CliExit {
  int status = 2;
  std::string out;
  std::string err;
};

using ParseOutcome = std::variant<Cli, CliExit>;

// Parses the process arguments (args[0] is the program path) with the tree of `lang`.
ParseOutcome parse_command_line(Lang lang, const std::vector<std::string>& args);

// "IPv4:PORT" or "[IPv6]:PORT"; no host names, no bare IPv6.
std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

}  // namespace velmora
