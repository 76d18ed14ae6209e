// Shared helpers that turn "nothing" or a low-level failure into an error with the same context
// text wherever the same situation arises, and a PATH lookup.
//
// Require helpers take an optional value and return it, or throw an error whose single text is
// the helper's message. Add-context helpers run an operation that may throw and give its
// failure an outer text; the message is built only when the failure happens.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/strings.hpp"
#include "text/text.hpp"

namespace velmora {

// Runs `f`; a failure gets the text that `make_text()` returns as its outer context.
template <class MakeText, class F>
decltype(auto) with_lazy_context(MakeText&& make_text, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    throw current_error().context(std::forward<MakeText>(make_text)());
  }
}

inline std::string require_helper_first_line(std::optional<std::string> line) {
  if (!line) throw Error("helper exited before LISTEN");
  return std::move(*line);
}

template <class T>
T require_upload_stdin(std::optional<T> in) {
  if (!in) throw Error("helper upload stdin");
  return std::move(*in);
}

// `rest` is the text after "LISTEN " of the helper's first line `line`, none when the line does
// not begin with it.
inline std::string_view require_listen_line(std::optional<std::string_view> rest,
                                            std::string_view line) {
  if (!rest) throw Error(fmt::format("helper: unexpected first line {}", quote_debug(line)));
  return *rest;
}

template <class Fd>
Fd require_netd_tun_fd(std::optional<Fd> fd) {
  if (!fd) throw Error("velmora-netd did not send a TUN fd");
  return std::move(*fd);
}

// "run {}" with the whole argument list joined by single blanks.
template <class F>
decltype(auto) add_run_context(const std::vector<std::string>& args, F&& f) {
  return with_lazy_context([&] { return "run " + join(args, " "); }, std::forward<F>(f));
}

// "run systemctl {}" with the arguments after the program name.
template <class F>
decltype(auto) add_run_context_systemctl(const std::vector<std::string>& args, F&& f) {
  return with_lazy_context([&] { return "run systemctl " + join(args, " "); },
                           std::forward<F>(f));
}

// "run ip {}" with the arguments after the program name.
template <class F>
decltype(auto) add_run_context_isolate(const std::vector<std::string>& args, F&& f) {
  return with_lazy_context([&] { return "run ip " + join(args, " "); }, std::forward<F>(f));
}

// "open {}" with the path.
template <class F>
decltype(auto) add_open_context(std::string_view path, F&& f) {
  return with_lazy_context([&] { return "open " + std::string(path); }, std::forward<F>(f));
}

// True when a regular file `name` (symbolic links followed, execute bit not examined) exists in
// one of the folders of PATH; an empty entry is the working folder. False when PATH is unset.
bool is_command_in_path(std::string_view name);
// The same for a given PATH value.
bool is_command_in_dirs(std::string_view path_list, std::string_view name);

}  // namespace velmora
