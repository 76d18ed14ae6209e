// The ssh tests' real-sshd test bed, shared with the ssh tests.
#include "ssh/support/testbed.cpp"
