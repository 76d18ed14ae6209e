// The velmora::Error a callable throws.
#pragma once

#include <gtest/gtest.h>

#include "common/error.hpp"

// The error that `f` throws; fails the test when it throws none.
template <class F>
velmora::Error error_of(F&& f) {
  try {
    f();
  } catch (const velmora::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error thrown";
  return velmora::Error("none");
}
