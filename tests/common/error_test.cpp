#include <gtest/gtest.h>

#include "common/error.hpp"

using velmora::Error;

TEST(ErrorBlock, RendersZeroOneAndManyCauses) {
  struct Case {
    std::vector<std::string> chain;
    std::string block;
  } cases[] = {
      {{"top"}, "Error: top"},
      {{"top", "cause"}, "Error: top\n\nCaused by:\n    cause"},
      {{"top", "first", "second"}, "Error: top\n\nCaused by:\n    0: first\n    1: second"},
  };
  for (const auto& c : cases) {
    // Built from the inside out: for top, first, second the error starts as `second`, then gets
    // the contexts `first` and `top`.
    Error e(c.chain.back());
    for (auto it = c.chain.rbegin() + 1; it != c.chain.rend(); ++it) e.context(*it);
    EXPECT_EQ(velmora::format_error_block(e), c.block);
    // Plain `{}` gives the outermost message alone; `{:#}`, used below, joins the chain with
    // colons.
    EXPECT_EQ(fmt::format("{}", e), c.chain.front());
  }
}

TEST(ErrorChain, ContextKeepsKindAndOsError) {
  Error e = Error("ssh needs a password", velmora::ErrorKind::password_required);
  e.context("connect").context("up");
  EXPECT_TRUE(e.is(velmora::ErrorKind::password_required));
  EXPECT_EQ(fmt::format("{:#}", e), "up: connect: ssh needs a password");
  try {
    velmora::with_context("open /nowhere", [] { velmora::throw_os_error("read x", ENOENT); });
    FAIL();
  } catch (const Error& err) {
    EXPECT_EQ(err.os_error(), ENOENT);
    EXPECT_EQ(err.full(), "open /nowhere: read x: No such file or directory");
  }
}

TEST(ErrorChain, CauseOfDropsOnlyTheOutermostText) {
  struct Case {
    std::vector<std::string> chain;  // outermost first
    int os_error;
    std::string cause;
  } cases[] = {
      {{"alone"}, 0, "alone"},
      {{"top", "cause"}, 0, "cause"},
      {{"top", "middle", "inner", "root"}, 0, "middle: inner: root"},
      {{"write input of nft", "No such file or directory"}, ENOENT, "No such file or directory"},
  };
  for (const auto& c : cases) {
    Error e = c.os_error != 0 ? Error::os(c.os_error) : Error(c.chain.back());
    for (auto it = c.chain.rbegin() + 1; it != c.chain.rend(); ++it) e.context(*it);
    Error cause = velmora::cause_of(e);
    EXPECT_EQ(cause.full(), c.cause) << e.full();
    EXPECT_EQ(cause.os_error(), c.os_error) << e.full();
    EXPECT_EQ(Error("start nft", cause).full(), "start nft: " + c.cause);
  }
}
