// Every state change the core makes, seen through its counts by (from, to): a table of scripted
// life cycles, each with the changes it must make and no others.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "netstack/support/core_fixture.hpp"

namespace velmora::netstack::testing {
namespace {

using namespace std::chrono_literals;
using St = TcpState;

class States : public CoreFixture {
 protected:
  // The ACK of our FIN when no data went out before it.
  Seg ack_of_fin(std::uint32_t off, std::uint8_t flags = A) { return seg(off, flags, {}, 2); }
};

TEST_F(States, EachLifeCycleMakesExactlyItsChanges) {
  using Change = std::tuple<St, St, std::uint64_t>;
  const std::vector<Change> opened = {{St::closed, St::syn_received, 1},
                                      {St::syn_received, St::established, 1}};
  auto with_open = [&](std::vector<Change> more) {
    more.insert(more.begin(), opened.begin(), opened.end());
    return more;
  };
  struct Case {
    const char* name;
    std::function<void()> run;
    std::vector<Change> want;
  } cases[] = {
      {"passive open", [&] { open(); }, opened},
      {"the peer closes first",
       [&] {
         ConnId id = open();
         in(seg(1, F | A));
         c().shutdown_write(id, now);
         in(ack_of_fin(2));
       },
       with_open({{St::established, St::close_wait, 1},
                  {St::close_wait, St::last_ack, 1},
                  {St::last_ack, St::closed, 1}})},
      {"we close first",
       [&] {
         ConnId id = open();
         c().shutdown_write(id, now);
         in(ack_of_fin(1));
         in(ack_of_fin(1, F | A));
       },
       with_open({{St::established, St::fin_wait_1, 1},
                  {St::fin_wait_1, St::fin_wait_2, 1},
                  {St::fin_wait_2, St::time_wait, 1}})},
      {"the peer's FIN acknowledges ours",
       [&] {
         ConnId id = open();
         c().shutdown_write(id, now);
         in(ack_of_fin(1, F | A));
       },
       with_open({{St::established, St::fin_wait_1, 1},
                  {St::fin_wait_1, St::fin_wait_2, 1},
                  {St::fin_wait_2, St::time_wait, 1}})},
      {"both close at once",
       [&] {
         ConnId id = open();
         c().shutdown_write(id, now);
         in(seg(1, F | A));  // does not acknowledge our FIN yet
         in(ack_of_fin(2));
       },
       with_open({{St::established, St::fin_wait_1, 1},
                  {St::fin_wait_1, St::closing, 1},
                  {St::closing, St::time_wait, 1}})},
      {"a FIN with the third ACK",
       [&] {
         in(syn(1460, -1, false, false));
         our_isn = one().tcp.seq;
         in(seg(1, F | A));
       },
       with_open({{St::established, St::close_wait, 1}})},
      {"a reset keeps the last state",
       [&] {
         open();
         in(seg(1, R));
       },
       opened},
      {"a half-open entry forgotten",
       [&] {
         in(syn());
         run_until(now + 5min);
       },
       {{St::closed, St::syn_received, 1}}},
      {"a new SYN replaces a half-open entry",
       [&] {
         in(syn());
         Seg again = syn();
         again.seq += 5000;
         in(again);
       },
       {{St::closed, St::syn_received, 2}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    core.reset();
    k.run();
    out();
    Counters n = c().counters();
    std::vector<Change> got;
    for (std::size_t f = 0; f < static_cast<std::size_t>(St::count_); ++f)
      for (std::size_t t = 0; t < static_cast<std::size_t>(St::count_); ++t)
        if (n.state_changes[f][t]) got.emplace_back(St(f), St(t), n.state_changes[f][t]);
    std::vector<Change> want = k.want;
    std::sort(want.begin(), want.end());
    auto text = [](const std::vector<Change>& v) {
      std::string r;
      for (auto [f, t, count] : v)
        r += fmt::format("{}->{} x{}; ", state_name(f), state_name(t), count);
      return r;
    };
    EXPECT_EQ(text(got), text(want));
  }
}

// A half-open entry gives its place back however it leaves SYN-RECEIVED: established, forgotten
// after its last SYN-ACK, or reset.
TEST_F(States, HalfOpenPlacesComeBack) {
  settings.max_half_open = 1;
  auto syn_from = [&](std::uint16_t port) {
    app.port = port;
    in(syn(1460, -1, false, false));
    auto o = out();
    if (o.size() == 1 && o[0].tcp.flags == (S | A)) our_isn = o[0].tcp.seq;
    return o.size() == 1 && o[0].tcp.flags == (S | A);
  };
  ASSERT_TRUE(syn_from(1001));
  EXPECT_FALSE(syn_from(1002));  // the one place is taken
  app.port = 1001;
  in(seg(1, A));
  ASSERT_TRUE(c().accept());
  ASSERT_TRUE(syn_from(1002));
  run_until(now + 5min);
  out();
  ASSERT_TRUE(syn_from(1003));
  in(seg(1, R));
  ASSERT_TRUE(syn_from(1004));
  EXPECT_EQ(c().counters().drop(Drop::syn_queue_full), 1u);
}

}  // namespace
}  // namespace velmora::netstack::testing
