// The real-sshd and whole-tunnel test beds, built into this folder's tests as well.
#include "ssh/support/testbed.cpp"
#include "tunnel/support/tunnel_bed.cpp"
