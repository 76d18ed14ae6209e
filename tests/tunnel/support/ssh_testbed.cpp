// The ssh tests' real-sshd test bed, built into this folder's tests as well.
#include "ssh/support/testbed.cpp"  // NOLINT(bugprone-suspicious-include)
