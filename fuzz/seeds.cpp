// Writes the seed corpus of every fuzzer: well-formed inputs of each format, so that a run
// starts from the shapes the parsers really see instead of from nothing. Usage:
//   fuzz_seeds DIR    (writes DIR/netstack, DIR/udp_frame, DIR/socks_request, DIR/jsonline,
//                     DIR/netd_request)
// scripts/fuzz --seeds runs it on fuzz/corpus; the files it writes are kept in the repository.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "helper/dns_message.hpp"
#include "netstack/support/segments.hpp"
#include "socks5/auth.hpp"
#include "udpgw_proto/frame.hpp"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace velmora::netstack;
using namespace velmora::netstack::testing;

namespace {

// Set once by main before any seed function runs; write builds every path below it.
fs::path g_top;

// Creates the target directory when needed and replaces an existing file of the same name, so a
// second run overwrites the seeds instead of adding to them.
void write(const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(g_top / target);
  std::ofstream out(g_top / target / ("seed-" + name), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_text(const std::string& target, const std::string& name, const std::string& text) {
  write(target, name, Bytes(text.begin(), text.end()));
}

// Appends the low 16 bits, high byte first: 443 becomes 0x01 0xbb. Higher bits are dropped by the
// casts.
void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

void put32(Bytes& b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xffff);
}

// The Internet checksum over the first len bytes: 16-bit words are added, carries are folded back
// in (0x2fffd becomes 0xfffd + 2 = 0xffff), and the sum is inverted. The checksum field must be
// zero beforehand, and len even, since an odd last byte is left out.
std::uint16_t ip_checksum(const Bytes& b, std::size_t len) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < len; i += 2) sum += static_cast<std::uint32_t>(b[i] << 8 | b[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4 packet with four bytes of IP options (NOP NOP NOP EOL) after its fixed header.
Bytes with_ipv4_options(Bytes p) {
  // Expects a header without options, so that offset 20 is where the upper layer begins. The TCP
  // or UDP checksum stays valid because its pudding of addresses, protocol and length does not
  // change.
  p.insert(p.begin() + 20, {1, 1, 1, 0});
  // Version 4 and a header length of 6 words, 24 bytes instead of 20.
  p[0] = 0x46;
  std::uint16_t total = static_cast<std::uint16_t>(p.size());
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  // The old checksum has to be cleared before summing, or it would be counted into the new one.
  p[10] = p[11] = 0;
  std::uint16_t sum = ip_checksum(p, 24);
  p[10] = static_cast<std::uint8_t>(sum >> 8);
  p[11] = static_cast<std::uint8_t>(sum);
  return p;
}

// An IPv6 packet with a hop-by-hop header (one PadN option) before its upper layer.
Bytes with_hop_by_hop(Bytes p) {
  // Kept because byte 6 is overwritten below; the new header must carry the upper-layer protocol
  // on.
  std::uint8_t next = p[6];
  // Eight bytes in all: the next header, a length of 0 (no further 8-byte units), then PadN with
  // four bytes of padding.
  p.insert(p.begin() + 40, {next, 0, 1, 4, 0, 0, 0, 0});
  p[6] = 0;
  // The IPv6 payload length leaves out the fixed 40-byte header but includes extension headers, so
  // it grows by 8.
  std::uint16_t payload = static_cast<std::uint16_t>(p.size() - 40);
  p[4] = static_cast<std::uint8_t>(payload >> 8);
  p[5] = static_cast<std::uint8_t>(payload);
  return p;
}

// --- the stack's script (see netstack_fuzz.cpp): one operation byte, its fields, then the
// byte whose low bit drains the stack's output ---

class Script {
 public:
  // The fuzzer reads these two bytes before any operation. Choices 1 and 2, for instance, give an
  // MTU of 2280 and buffers of 64 KiB.
  explicit Script(std::uint8_t mtu_choice = 0, std::uint8_t buffer_choice = 0) {
    b_ = {mtu_choice, buffer_choice};
  }
  // The fuzzer takes the length modulo 2048, so a packet must be shorter than that to arrive
  // whole.
  Script& raw(const Bytes& packet, bool drain = true) {
    b_.push_back(0);
    put16(b_, static_cast<std::uint32_t>(packet.size()));
    b_.insert(b_.end(), packet.begin(), packet.end());
    return end(drain);
  }
  // A segment of peer `peer`: sequence and acknowledgment numbers relative to the peer's
  // initial number and to ours (0 = the initial number itself).
  Script& seg(std::uint8_t peer, std::uint8_t flags, int seq, int ack, std::uint16_t len = 0,
              std::uint8_t options = 0, bool drain = true) {
    b_.insert(b_.end(), {1, peer, flags});
    // The fuzzer subtracts 64 again, so seq 1 is stored as 65 and values down to -64 can be
    // expressed.
    put16(b_, static_cast<std::uint32_t>(seq + 64));
    put16(b_, static_cast<std::uint32_t>(ack + 64));
    put16(b_, 65535);
    // Each option bit announces operands that must follow in exactly this order. Bit 4, SACK
    // permitted, has none.
    b_.push_back(options);
    if (options & 1) put16(b_, 1400);
    if (options & 2) b_.push_back(7);
    if (options & 8) {
      put32(b_, 1000);
      put32(b_, 0);
    }
    // The leading 4 is the length the fuzzer reads before the option bytes.
    if (options & 16) b_.insert(b_.end(), {4, 1, 1, 1, 1});  // four NOPs
    // Only the length is stored; the fuzzer makes up the payload itself. It reduces the length
    // modulo 3000, so larger values would shrink.
    put16(b_, len);
    return end(drain);
  }
  // The length is a single byte, so a payload may have at most 255 bytes. "query" for peer 3 is
  // written as 2, 3, 5 and the five characters.
  Script& datagram(std::uint8_t peer, const std::string& payload) {
    b_.insert(b_.end(), {2, peer, static_cast<std::uint8_t>(payload.size())});
    b_.insert(b_.end(), payload.begin(), payload.end());
    return end(true);
  }
  Script& clock(std::uint16_t ms) {
    b_.push_back(3);
    put16(b_, ms);
    return end(true);
  }
  Script& end_batch() {
    b_.push_back(4);
    return end(true);
  }
  // Must come before read, write or close: while the fuzzer has no connection it skips their
  // fields, and the rest of the script would be read out of step.
  Script& accept() {
    b_.push_back(5);
    return end(false);
  }
  // The 0 picks the oldest connection still in the fuzzer's list. The fuzzer adds one to the
  // count, so 4096 asks for up to 4097 bytes.
  Script& read(std::uint16_t n) {
    b_.insert(b_.end(), {6, 0});
    put16(b_, n);
    return end(false);
  }
  Script& write(std::uint16_t n) {
    b_.insert(b_.end(), {7, 0});
    put16(b_, n);
    return end(true);
  }
  // Only 2 takes the connection off the fuzzer's list; after 0 or 1, index 0 still means the same
  // one.
  Script& close(std::uint8_t how) {  // 0 shutdown, 1 abort, 2 release
    b_.insert(b_.end(), {8, 0, how});
    return end(true);
  }
  // from supplies the source, its peer's dst, and to the destination, its peer's app. Equal
  // indexes make an answer to that peer's datagrams.
  Script& udp_send(std::uint8_t from, std::uint8_t to, std::uint16_t n) {
    b_.insert(b_.end(), {9, from, to});
    put16(b_, n);
    return end(true);
  }
  const Bytes& bytes() const { return b_; }

 private:
  // Every operation has to finish here: the fuzzer reads one drain byte after each, and without it
  // the next operation number would be consumed instead.
  Script& end(bool drain) {
    b_.push_back(drain ? 1 : 0);
    return *this;
  }
  Bytes b_;
};

constexpr std::uint8_t SYN = 0x02, ACK = 0x10, FIN = 0x01, RST = 0x04, PSH = 0x08;

void netstack_seeds() {
  // The fuzzer's peers 0 (IPv4) and 2 (IPv6): handshake with every SYN option, data both ways,
  // acknowledgment, FIN from the application, close.
  for (std::uint8_t peer : {0, 2}) {
    std::string family = peer == 2 ? "ipv6" : "ipv4";
    Script s;
    // The SYN drains by default, which is how the fuzzer learns our initial number from the
    // SYN-ACK before the ACK that follows relies on it.
    s.seg(peer, SYN, 0, 0, 0, 1 | 2 | 4 | 8)
        .seg(peer, ACK, 1, 1)
        .accept()
        .seg(peer, PSH | ACK, 1, 1, 100)
        .read(4096)
        .write(3000)
        .seg(peer, ACK, 101, 3001)
        .seg(peer, FIN | ACK, 101, 3001)
        .read(4096)
        .close(0)
        .seg(peer, ACK, 102, 3002)
        .clock(2000)
        .close(2);
    write("netstack", "tcp-" + family + "-session", s.bytes());
  }
  {  // retransmission, window probe and reset
    // MTU choice 1 and buffer choice 2: 2280 bytes and 64 KiB, so the large write below is smaller
    // than the send buffer.
    Script s(1, 2);
    s.seg(0, SYN, 0, 0, 0, 1 | 4)
        .seg(0, ACK, 1, 1)
        .accept()
        .write(20000)
        .clock(300)
        .clock(1000)
        .seg(0, ACK, 1, 1001, 0, 16)
        .clock(5000)
        .seg(0, RST, 1, 0);
    write("netstack", "tcp-retransmit-reset", s.bytes());
  }
  {  // two connections, out-of-order data, the application aborts one
    Script s;
    // On peer 0, bytes 501 to 1000 arrive first and leave a gap that the next segment, bytes 1 to
    // 500, fills before the read.
    s.seg(0, SYN, 0, 0, 0, 8)
        .seg(1, SYN, 0, 0)
        .seg(0, ACK, 1, 1)
        .seg(1, ACK, 1, 1)
        .accept()
        .accept()
        .seg(0, ACK, 501, 1, 500)
        .seg(0, ACK, 1, 1, 500)
        .read(2000)
        .end_batch()
        .close(1);
    write("netstack", "tcp-two-flows-out-of-order", s.bytes());
  }
  {  // UDP both ways, both families
    Script s;
    // The first reply fits a packet; the second, 1400 bytes, is larger than the 1280-byte MTU this
    // script selects.
    s.datagram(3, "query").datagram(2, "v6 datagram").udp_send(3, 3, 512).udp_send(2, 2, 1400);
    write("netstack", "udp-both-ways", s.bytes());
  }
  // Raw packets as a TUN device hands them over.
  Seg syn;
  // The addresses, ports and sequence number below repeat those of the fuzzer's peers, so raw
  // packets and seg operations speak for the same flows.
  syn.flags = SYN;
  syn.seq = 0x10000;
  syn.mss = 1460;
  syn.wscale = 7;
  syn.sack_permitted = true;
  syn.ts = true;
  syn.ts_val = 1;
  const Bytes tcp4 = tcp_packet(ep("10.99.0.1", 1000), ep("10.99.0.2", 80), syn);
  const Bytes tcp6 = tcp_packet(ep("fd99::1", 1000), ep("fd99::2", 443), syn);
  const Bytes udp4 = udp_packet(ep("10.99.0.3", 5), ep("10.99.0.4", 53), bytes("raw query"));
  const Bytes udp6 = udp_packet(ep("fd99::1", 1000), ep("fd99::2", 443), bytes("raw v6"));
  Script raw;
  raw.raw(tcp4).raw(tcp6).raw(udp4).raw(udp6);
  write("netstack", "raw-tcp-udp-both-families", raw.bytes());
  Script options;
  options.raw(with_ipv4_options(tcp4))
      .raw(with_ipv4_options(udp4))
      .raw(with_hop_by_hop(tcp6))
      .raw(with_hop_by_hop(udp6));
  write("netstack", "raw-ip-options-and-extension-headers", options.bytes());
  {  // a fragment and a truncated header
    Bytes frag = udp4;
    frag[6] = 0x20;  // more fragments
    // Thirty bytes hold the 20-byte IP header and only half of the minimal TCP header, while the
    // total length field still states the full size.
    Bytes cut(tcp4.begin(), tcp4.begin() + 30);
    Script s;
    s.raw(frag).raw(cut);
    write("netstack", "raw-fragment-and-truncated", s.bytes());
  }
}

// --- UDP gateway frames ---

Bytes frame(std::uint8_t flags, std::uint16_t id, const char* address, std::uint16_t port,
            const std::string& payload) {
  // A null address leaves the endpoint empty, as the close frames here use it; the port is then
  // ignored.
  std::optional<asio::ip::udp::endpoint> to;
  if (address) to.emplace(asio::ip::make_address(address), port);
  return velmora::encode_udp_frame(flags, id, to, Bytes(payload.begin(), payload.end()));
}

void udp_frame_seeds() {
  using velmora::FLAG_CLOSE;
  using velmora::FLAG_DATA;
  write("udp_frame", "data-ipv4", frame(FLAG_DATA, 1, "10.0.0.53", 53, "dns query"));
  write("udp_frame", "data-ipv6", frame(FLAG_DATA, 2, "fd00::53", 53, "dns query over v6"));
  write("udp_frame", "data-empty", frame(FLAG_DATA, 3, "192.0.2.1", 9, ""));
  write("udp_frame", "close", frame(FLAG_CLOSE, 4, nullptr, 0, ""));
  // Four frames back to back, as a byte stream carries them: data for id 5, data and close
  // combined for the same id, another close for it, then a 1200-byte payload for id 6.
  Bytes stream = frame(FLAG_DATA, 5, "10.0.0.1", 5000, "first");
  for (const Bytes& f : {frame(FLAG_DATA | FLAG_CLOSE, 5, "fd00::1", 5001, "second"),
                         frame(FLAG_CLOSE, 5, nullptr, 0, ""),
                         frame(FLAG_DATA, 6, "10.0.0.2", 443, std::string(1200, 'q'))})
    stream.insert(stream.end(), f.begin(), f.end());
  write("udp_frame", "stream", stream);
}

// --- what a SOCKS5 client sends the helper, and DNS replies ---

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void socks_seeds() {
  // As the tunnel speaks to its own helper: a greeting that offers username/password, the
  // run's credential, the request.
  const velmora::Socks5Credential credential{"velmora", "0123456789abcdef0123456789abcdef"};
  const Bytes greeting(velmora::kSocks5PasswordGreeting.begin(), velmora::kSocks5PasswordGreeting.end());
  // Version 5 and three offered methods: none (0), GSSAPI (1) and username/password (2).
  const Bytes many_methods = {5, 3, 0, 1, 2};
  const Bytes auth = velmora::socks5_auth_request(credential);
  const Bytes v4 = {5, 1, 0, 1, 10, 0, 0, 1, 0, 80};
  // Address type 4 takes 16 address bytes; the last two bytes, 0x01bb, are port 443.
  const Bytes v6 = {5, 1, 0, 4, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb};
  // Address type 3 is a name preceded by its length; 11 is the length of example.com and has to
  // change with it.
  Bytes name = {5, 1, 0, 3, 11};
  for (char c : std::string("example.com")) name.push_back(static_cast<std::uint8_t>(c));
  name.insert(name.end(), {0, 80});
  write("socks_request", "connect-ipv4", cat({greeting, auth, v4}));
  write("socks_request", "connect-ipv6", cat({greeting, auth, v6}));
  write("socks_request", "connect-name", cat({many_methods, auth, name}));
  // The client's first data follows the request directly, without waiting for a reply, so a reader
  // may get both at once.
  write("socks_request", "connect-with-data", cat({greeting, auth, v4, {'G', 'E', 'T', ' ', '/'}}));
  // Command 3 is UDP ASSOCIATE; an all-zero address and port mean the client does not state where
  // it will send from.
  write("socks_request", "udp-associate", cat({greeting, auth, {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}}));
  write("socks_request", "no-auth-only", cat({{5, 1, 0}, v4}));
  const std::string line = velmora::socks5_credential_line(credential);
  write("socks_request", "credential-line", Bytes(line.begin(), line.end()));

  // DNS replies: header, the question, A and AAAA answers behind a compression pointer.
  auto reply = [](std::uint16_t type, const Bytes& rdata, std::uint8_t rcode) {
    // Starts from a real query and turns it into a reply in place, so the id and the question
    // agree with what was asked. The answer is appended, which relies on the query ending with its
    // question.
    Bytes q = velmora::build_dns_query(0x1234, "svc.example", type);
    q[2] = 0x81;  // QR, RD
    // RA in the top bit and the response code in the low four: code 3 gives 0x83.
    q[3] = static_cast<std::uint8_t>(0x80 | rcode);
    if (rcode == 0) {
      q[7] = 1;  // one answer
      // A compression pointer to offset 12, just behind the fixed DNS header, where the name of
      // the question begins.
      q.insert(q.end(), {0xc0, 12});
      put16(q, type);
      // Class IN, followed by a lifetime of 300 seconds and the length of the record data.
      put16(q, 1);
      put32(q, 300);
      put16(q, static_cast<std::uint32_t>(rdata.size()));
      q.insert(q.end(), rdata.begin(), rdata.end());
    }
    return q;
  };
  write("socks_request", "dns-reply-a", reply(velmora::kDnsTypeA, {10, 0, 0, 7}, 0));
  write("socks_request", "dns-reply-aaaa",
        reply(velmora::kDnsTypeAAAA, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 0));
  // Code 3, NXDOMAIN, skips the answer block, so the type only shapes the question and the data
  // stays unused.
  write("socks_request", "dns-reply-nxdomain", reply(velmora::kDnsTypeA, {}, 3));
}

// --- JSON lines ---

void jsonline_seeds() {
  write_text("jsonline", "state",
             R"({"pid":4242,"tun":"velmora0","started":1798295463,"dns":{"tun":"velmora0",)"
             R"("method":"resolv.conf","backup":"/run/velmora/resolv.conf.bak","server":)"
             R"("10.0.0.53,fd00::53","path":"/etc/resolv.conf"},"filter":{"mode":"allow",)"
             R"("cgroups":["/user.slice/app-firefox.scope"]},"isolate":null,"privilege":"root",)"
             R"("mode":"global","profile":"work","ready":true})"
             "\n");
  // One stream with five messages, of which only the first two are objects; the others are an
  // array, a string and null.
  write_text("jsonline", "several-lines",
             "{\"op\":\"up\",\"id\":1}\n{\"op\":\"status\"}\n[1,2,3]\n\"text\"\nnull\n");
  write_text("jsonline", "escapes-and-unicode",
             "{\"s\":\"tab\\t nl\\n quote\\\" \\u00e9 \\ud83d\\ude00 \xc3\xa9\",\"k\\u0000\":1}\n");
  // Holds the smallest signed and the largest unsigned 64-bit integer, one integer too large for
  // either, a negative zero and exponent forms.
  write_text("jsonline", "numbers",
             "{\"i\":-9223372036854775808,\"u\":18446744073709551615,\"f\":1.5e300,"
             "\"z\":-0.0,\"e\":1E2,\"big\":123456789012345678901234567890}\n");
  write_text("jsonline", "nested", "{\"a\":[{\"b\":[[[{\"c\":{}}]]]}],\"d\":[true,false,null]}\n");
  // The stream ends before a newline does, so the reader meets end of file inside a line.
  write_text("jsonline", "no-final-newline", "{\"pid\":1,\"tun\":\"t\"}");
}

// --- the daemon's requests ---

void netd_request_seeds() {
  write_text("netd_request", "up-global",
             R"({"op":"up","tun_name":"velmora0","tun_addr":"10.7.0.1/24","tun_addr6":"fd00:7::1/64","mtu":1500,"mode":"global","routes":[],"exclude_routes":["192.168.0.0/16"],"exclude_apps":[],"local_cgroups":[],"ipv6":"block","dns_mode":"override","dns_servers":["10.231.1.2"],"ssh_bypass_v4":["203.0.113.5"],"ssh_bypass_v6":["2001:db8::5"]})" "\n");
  write_text("netd_request", "up-local",
             R"({"op":"up","tun_name":"vm1","tun_addr":"100.64.3.1/30","tun_addr6":"fd00:9::1/64","mtu":1400,"mode":"local","routes":["10.0.0.0/8"],"exclude_routes":[],"exclude_apps":[],"local_cgroups":["user.slice/user-1000.slice/user@1000.service/velmora.slice"],"ipv6":"on","dns_mode":"off","dns_servers":[],"ssh_bypass_v4":[],"ssh_bypass_v6":[]})" "\n");
  write_text("netd_request", "version",
             R"({"op":"version"})" "\n");
  // An array with the values in order but no keys, where the other requests are objects.
  write_text("netd_request", "positional",
             R"(["up","velmora0","10.7.0.1/24","fd00:7::1/64",1500,"global"])" "\n");
  // The key op appears twice with different values, around an unknown key that holds nested data.
  write_text("netd_request", "duplicate-and-unknown",
             R"({"op":"up","future":{"x":[1,{"y":null}]},"op":"down"})" "\n");
  // op is not the first key here, so a reader cannot count on its position.
  write_text("netd_request", "update-apps",
             R"({"list":"include","op":"update-apps","values":["user.slice/user-1000.slice/a.scope"]})" "\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  // Has to precede the seed functions, which all write below this directory.
  g_top = argv[1];
  netstack_seeds();
  udp_frame_seeds();
  socks_seeds();
  jsonline_seeds();
  netd_request_seeds();
  return 0;
}
