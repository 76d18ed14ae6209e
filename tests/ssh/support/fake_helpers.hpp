// Stand-ins for the server-side helper, uploaded as `helper_bin` by tests that must not depend
// on the real one: a SOCKS5 server that reads the run's credential from the first line of its
// standard input, prints "LISTEN 127.0.0.1:PORT" and serves CONNECT to IPv4 addresses to clients
// that give that credential, ending when its standard input closes; as `helper udp` it writes
// its handshake and then echoes its input.
#pragma once

#include <string>

namespace velmora::testing {

inline constexpr const char* kFakeHelper = R"PERL(#!/usr/bin/perl
use strict; use warnings; use IO::Socket::INET; use IO::Select;
if (@ARGV >= 2 && $ARGV[1] eq 'udp') {
  $| = 1; print "@UDP_HELLO@"; @UDP_EXIT@
  my $b; while (sysread(STDIN, $b, 4096)) { print $b; } exit 0;
}
$SIG{CHLD} = 'IGNORE';
my $cred = '';
while (1) { my $ch; exit 0 if !sysread(STDIN, $ch, 1); last if $ch eq "\n"; $cred .= $ch; }
my (undef, $user, $pass) = split(/ /, $cred);
my $greeting = "@GREETING@";
my $l = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Listen => 16,
                              ReuseAddr => 1) or die "listen: $!";
$| = 1;
print "LISTEN 127.0.0.1:" . $l->sockport . "\n";
my $sel = IO::Select->new($l, \*STDIN);
while (1) {
  for my $r ($sel->can_read) {
    if ($r == \*STDIN) { my $b; exit 0 if !sysread(STDIN, $b, 1); next; }
    my $c = $l->accept or next;
    if (fork() == 0) { close $l; serve($c); exit 0; }
    close $c;
  }
}
sub rd {
  my ($s, $n) = @_; my $buf = '';
  while (length $buf < $n) { my $k = sysread($s, $buf, $n - length $buf, length $buf); return undef if !$k; }
  return $buf;
}
sub serve {
  my $c = shift;
  my $h = rd($c, 2) // return; my ($v, $n) = unpack('CC', $h); rd($c, $n) // return;
  syswrite($c, $greeting);
  return if $greeting ne "\x05\x02";
  my $av = rd($c, 2) // return; my ($ver, $ul) = unpack('CC', $av);
  my $u = rd($c, $ul) // return; my $pl = rd($c, 1) // return;
  my $p = rd($c, unpack('C', $pl)) // return;
  if ($u ne $user || $p ne $pass) { syswrite($c, "\x01\x01"); return; }
  syswrite($c, "\x01\x00");
  my $q = rd($c, 4) // return;
  return if (unpack('C4', $q))[3] != 1;
  my $a = rd($c, 6) // return;
  my $ip = join('.', unpack('C4', substr($a, 0, 4))); my $port = unpack('n', substr($a, 4, 2));
  my $t = IO::Socket::INET->new(PeerAddr => $ip, PeerPort => $port, Timeout => 10);
  if (!$t) { syswrite($c, "\x05\x05\x00\x01\0\0\0\0\0\0"); return; }
  syswrite($c, "\x05\x00\x00\x01\0\0\0\0\0\0");
  my $s = IO::Select->new($c, $t);
  while (1) {
    for my $r ($s->can_read) {
      my $buf; my $k = sysread($r, $buf, 8192); return if !$k;
      syswrite($r == $c ? $t : $c, $buf);
    }
  }
}
)PERL";

// The helper with its UDP handshake and its SOCKS5 greeting answer (Perl string syntax).
inline std::string fake_helper(const std::string& udp_hello = "VELMORA/1\\n",
                               const std::string& greeting = "\\x05\\x02",
                               bool udp_exits = false) {
  std::string s = kFakeHelper;
  s.replace(s.find("@UDP_EXIT@"), 10, udp_exits ? "exit 0;" : "");
  s.replace(s.find("@UDP_HELLO@"), 11, udp_hello);
  s.replace(s.find("@GREETING@"), 10, greeting);
  return s;
}

}  // namespace velmora::testing
