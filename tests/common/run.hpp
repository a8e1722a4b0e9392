#pragma once
// Runs one coroutine to its end on a private io_context and answers its value (tests only).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

namespace testing_support {

template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  // The value is kept by a wrapper, since co_spawn's handler would need T to be default-constructible.
  auto keep = [](boost::asio::awaitable<T> t, std::optional<T>& into) -> boost::asio::awaitable<void> {
    into.emplace(co_await std::move(t));
  };
  boost::asio::co_spawn(io, keep(std::move(task), out), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void run(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace testing_support
