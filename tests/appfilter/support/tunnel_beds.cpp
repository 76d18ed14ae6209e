// The real-sshd test bed and the whole-tunnel bed, built into this folder's tests as well.
#include "ssh/support/testbed.cpp"
#include "tunnel/support/tunnel_bed.cpp"
