// Runs a callable that must throw velmora::Error and returns its whole chain ("" when it did
// not throw, so a comparison with the expected chain fails and shows it).
#pragma once

#include <string>

#include "common/error.hpp"

template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const velmora::Error& e) {
    return e.full();
  }
  return "";
}
