// SHA-256 in hex, for comparing what crossed a tunnel or a stack with what was sent. Header-only:
// the netstack bench builds the kernel peer without the test-support library.
#pragma once

#include <nettle/sha2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velmora::testing {

// The digest of bytes fed in pieces.
class Sha256 {
 public:
  Sha256() { sha256_init(&ctx_); }
  void update(const std::uint8_t* p, std::size_t n) { sha256_update(&ctx_, n, p); }
  void update(std::string_view bytes) {
    update(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::string hex() {
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx_, sizeof digest, digest);
    std::string text;
    for (std::uint8_t b : digest) text += fmt::format("{:02x}", b);
    return text;
  }

 private:
  sha256_ctx ctx_;
};

inline std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}
inline std::string sha256_hex(const std::uint8_t* p, std::size_t n) {
  return sha256_hex(std::string_view(reinterpret_cast<const char*>(p), n));
}

}  // namespace velmora::testing
