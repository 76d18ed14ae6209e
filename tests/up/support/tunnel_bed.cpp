// The tunnel tests' bed (sshd, target services, client namespace), built into this folder's tests as well.
#include "tunnel/support/tunnel_bed.cpp"
