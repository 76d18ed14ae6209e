// The UDP gateway decoder over arbitrary byte streams: cut frames the way the reader does,
// decode each body, and check that every data frame encodes back to the very same bytes.
#include <cstdlib>
#include <cstring>

#include "common/error.hpp"
#include "udpgw_proto/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> rest(data, size);
  while (auto total = velmora::complete_udp_frame_size(rest)) {
    auto body = rest.subspan(velmora::kUdpFrameLengthSize, *total - velmora::kUdpFrameLengthSize);
    rest = rest.subspan(*total);
    velmora::UdpFrame f;
    try {
      f = velmora::decode_udp_frame(body);
    } catch (const velmora::Error&) {
      continue;
    }
    if (!f.is_data()) continue;
    if (!f.address) std::abort();
    auto again = velmora::encode_udp_frame(f.flags, f.id, f.address, f.payload);
    if (again.size() != *total || std::memcmp(again.data() + 2, body.data(), body.size()) != 0)
      std::abort();
  }
  return 0;
}
