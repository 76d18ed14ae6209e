/*
 * Checks how the program answers ssh when ssh runs it to ask for a password. The prompt words are
 * joined and lower-cased, a prompt about a host key is refused with advice, and any other prompt
 * gets the secret and a newline. The functions are tested directly first, then the built
 * executable is run with the mode and the secret in its environment. Answers must go to standard
 * output alone, and errors to standard error with status 1.
 */
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "cli/askpass.hpp"
#include "cli/support/run_binary.hpp"

namespace velmora {
namespace {

constexpr const char* kHostKeyText =
    "SSH asks for host key confirmation; run 'ssh' manually once or add '-o "
    "StrictHostKeyChecking=accept-new' to ssh_args in the profile";

TEST(Askpass, PromptIsJoinedAndLowerCasedInAsciiOnly) {
  EXPECT_EQ(askpass_prompt({"a", "b"}), "a b");
  EXPECT_EQ(askpass_prompt({"Bob@Host's", "PASSWORD:"}), "bob@host's password:");
  // Only A to Z change: the Cyrillic word keeps its capitals while the X beside it becomes x.
  EXPECT_EQ(askpass_prompt({"ПАРОЛЬ", "X"}), "ПАРОЛЬ x");
  EXPECT_EQ(askpass_prompt({}), "");
}

TEST(Askpass, Answers) {
  // An empty secret is a valid answer and yields a bare newline; only an absent one, or one that
  // is not UTF-8, is an error. Host key prompts are refused even though a secret is there, and are
  // recognised in capitals because the prompt is lower-cased first.
  struct {
    std::vector<std::string> words;
    std::optional<std::string> secret;
    const char* answer;  // nullptr: fails
    const char* error;
  } cases[] = {
      {{"me@host's password:"}, "s3cret", "s3cret\n", nullptr},
      {{"me@host's password:"}, "", "\n", nullptr},
      {{}, "x y", "x y\n", nullptr},
      {{"Are you sure you want to continue connecting (yes/no/[fingerprint])?"}, "s", nullptr,
       kHostKeyText},
      {{"Please", "type", "'yes',", "'no'", "or", "the", "fingerprint:"}, "s", nullptr, kHostKeyText},
      {{"CONTINUE", "(YES/NO)?"}, "s", nullptr, kHostKeyText},
      {{"me@host's password:"}, std::nullopt, nullptr, "ASKPASS_SECRET is not set"},
      {{"me@host's password:"}, std::string("\xff\xfe"), nullptr, "ASKPASS_SECRET is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(askpass_prompt(c.words));
    if (c.answer) {
      EXPECT_EQ(askpass_answer(c.words, c.secret), c.answer);
      continue;
    }
    try {
      askpass_answer(c.words, c.secret);
      ADD_FAILURE() << "answered";
    } catch (const Error& e) {
      // message() is the outer text alone, the same for an unset and an unreadable secret; the
      // cause shows only in full().
      EXPECT_EQ(e.message(), c.error);
    }
  }
}

TEST(Askpass, ErrorsCarryTheEnvironmentCause) {
  try {
    askpass_answer({"password:"}, std::nullopt);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "ASKPASS_SECRET is not set: environment variable not found");
  }
  try {
    // The first byte of a two-byte sequence with the second missing, so not valid UTF-8.
    askpass_answer({"password:"}, std::string("\xc3"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "ASKPASS_SECRET is not set: environment variable was not valid unicode");
  }
}

// As ssh runs it: SSH_ASKPASS names the program, the prompt is its argument, the environment
// selects the mode.
TEST(Askpass, EndToEnd) {
  test::RunResult ok = test::run_velmora({"me@10.0.0.1's password: "},
                                         {{"ASKPASS_MODE", "1"}, {"ASKPASS_SECRET", "pa ss"}});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "pa ss\n");
  EXPECT_EQ(ok.err, "");

  // The empty value selects the mode too, and the command line is not parsed.
  test::RunResult empty = test::run_velmora({"--version"}, {{"ASKPASS_MODE", ""}, {"ASKPASS_SECRET", ""}});
  // With the mode selected, "--version" is just a prompt: the output is the empty secret and its
  // newline, not a version.
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "\n");

  test::RunResult hostkey = test::run_velmora(
      {"The authenticity of host 'h' can't be established.\nAre you sure you want to continue "
       "connecting (yes/no/[fingerprint])? "},
      {{"ASKPASS_MODE", "1"}, {"ASKPASS_SECRET", "s3cret"}});
  EXPECT_EQ(hostkey.status, 1);
  // Nothing may reach standard output on a refusal, since ssh takes what it reads there as the
  // answer.
  EXPECT_EQ(hostkey.out, "");
  EXPECT_EQ(hostkey.err, std::string("Error: ") + kHostKeyText + "\n");

  test::RunResult missing = test::run_velmora({"password:"}, {{"ASKPASS_MODE", "1"}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "Error: ASKPASS_SECRET is not set\n\nCaused by:\n    environment variable not found\n");
}

}  // namespace
}  // namespace velmora
