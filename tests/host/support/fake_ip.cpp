// The recording `ip` of the route tests.
#include "routes/support/fake_ip.cpp"  // NOLINT(bugprone-suspicious-include)
