// The whole-tunnel test bed, shared with the tunnel tests.
#include "tunnel/support/tunnel_bed.cpp"
