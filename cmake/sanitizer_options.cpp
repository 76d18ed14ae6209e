// Default options of the sanitizer build. They are compiled into every executable of that build,
// so the children that tests start (the tunnel, the helper, askpass) run with them as well
// without any environment. ASAN_OPTIONS and UBSAN_OPTIONS still add to them.

extern "C" {

// detect_stack_use_after_return: a reference kept by a coroutine into a frame that has already
// returned is reported instead of reading stale stack memory.
// abort_on_error: a finding ends the process with SIGABRT, which the tests see as a crash.
const char* __asan_default_options() {  // NOLINT(bugprone-reserved-identifier)
  return "detect_stack_use_after_return=1:abort_on_error=1:strict_string_checks=1:"
         "check_initialization_order=1:detect_leaks=1";
}

const char* __ubsan_default_options() {  // NOLINT(bugprone-reserved-identifier)
  return "print_stacktrace=1:halt_on_error=1";
}

}  // extern "C"
