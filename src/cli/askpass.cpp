/*
 * Answers an ssh prompt by writing the secret from the environment to standard output, unless the
 * prompt is about a host key. askpass_answer decides and throws before run_askpass has written a
 * byte.
 */
#include "cli/askpass.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/error.hpp"
#include "common/strings.hpp"
#include "text/text.hpp"

namespace velmora {

std::string askpass_prompt(const std::vector<std::string>& words) {
  return ascii_lower(join(words, " "));
}

std::string askpass_answer(const std::vector<std::string>& words,
                           const std::optional<std::string>& secret) {
  std::string prompt = askpass_prompt(words);
  // Tested before the secret, so a host-key prompt is refused even when a secret is set. The
  // prompt is lower-cased by now, hence the lower-case patterns.
  if (prompt.find("(yes/no") != std::string::npos ||
      prompt.find("please type 'yes'") != std::string::npos) {
    // Never answer a host-key question: that would accept an unknown server silently.
    throw Error(std::string(tr(std::string_view(
        "SSH asks for host key confirmation; run 'ssh' manually once or add '-o "
        "StrictHostKeyChecking=accept-new' to ssh_args in the profile"))));
  }
  if (!secret) throw Error("ASKPASS_SECRET is not set", Error("environment variable not found"));
  if (!is_valid_utf8(*secret))
    throw Error("ASKPASS_SECRET is not set", Error("environment variable was not valid unicode"));
  return *secret + "\n";
}

void run_askpass(const std::vector<std::string>& words) {
  std::optional<std::string> secret;
  if (const char* value = std::getenv("ASKPASS_SECRET")) secret = value;
  std::string answer = askpass_answer(words, secret);
  std::FILE* out = stdout;
  flockfile(out);
  size_t written = std::fwrite(answer.data(), 1, answer.size(), out);
  int failed = written != answer.size() ? errno : 0;
  // Buffered output may fail only at the flush. The first error is kept, so a failed write is not
  // hidden by a later one.
  if (std::fflush(out) != 0 && failed == 0) failed = errno;
  funlockfile(out);
  if (failed != 0 || written != answer.size()) throw Error::os(failed != 0 ? failed : EIO);
}

}  // namespace velmora
