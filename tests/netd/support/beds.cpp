// The real-sshd and whole-tunnel test beds and the packet builder, built into this folder's
// tests as well.
#include "ssh/support/testbed.cpp"
#include "tunnel/support/tunnel_bed.cpp"
#include "netstack/support/segments.cpp"
