// What a callable that must fail with velmora::Error throws.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "common/error.hpp"

// The whole chain of the error that `f` throws; "" when it throws none, so a comparison with the
// expected chain fails and shows it.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const velmora::Error& e) {
    return e.full();
  }
  return "";
}

// The error itself, for its kind, system error and chain; a failure of the test when `f` throws
// none.
template <class F>
velmora::Error thrown_error(F&& f) {
  try {
    f();
  } catch (const velmora::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error thrown";
  return velmora::Error("none");
}
