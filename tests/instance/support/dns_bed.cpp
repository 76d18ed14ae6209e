// The DNS test bed, shared with the DNS tests.
#include "dns/support/dns_bed.cpp"  // NOLINT(bugprone-suspicious-include)
