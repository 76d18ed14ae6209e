// Askpass mode: velmora as the password program of an ssh child that it started.
//
// ssh runs the program named by SSH_ASKPASS with its prompt as the arguments and reads the
// answer from its standard output. The child's environment carries ASKPASS_MODE (which selects
// this mode) and ASKPASS_SECRET (the answer).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The prompt that ssh passed: the words joined by single blanks, ASCII lower-cased.
std::string askpass_prompt(const std::vector<std::string>& words);

// The bytes to write for `words` (the arguments after the program name): the secret and "\n".
// `secret` is the raw ASKPASS_SECRET value, none when it is unset. Throws the host-key refusal
// when ssh asks to confirm an unknown host key, and "ASKPASS_SECRET is not set" when the secret
// is missing or not UTF-8.
std::string askpass_answer(const std::vector<std::string>& words,
                           const std::optional<std::string>& secret);

// The whole mode: answers on standard output. Throws on failure (main prints the error).
void run_askpass(const std::vector<std::string>& words);

}  // namespace velmora
