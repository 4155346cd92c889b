// Runs a few independent pieces of one build at once.
#pragma once

#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace qel {

// Runs task(0) to task(count - 1), each but the first on a thread of its own and the
// first on the calling thread, and returns when all have ended. A thread that cannot be
// started leaves its task to the calling thread. Rethrows the error of the lowest task
// that threw.
template <typename Task>
void RunTasks(size_t count, const Task& task) {
  std::vector<std::exception_ptr> errors(count);
  const auto run = [&task, &errors](size_t i) {
    try {
      task(i);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  std::vector<std::thread> threads(count);
  for (size_t i = 1; i < count; ++i) {
    try {
      threads[i] = std::thread(run, i);
    } catch (...) {
      // Left to this thread below.
    }
  }
  if (count > 0) run(0);
  for (size_t i = 1; i < count; ++i) {
    if (threads[i].joinable()) {
      threads[i].join();
    } else {
      run(i);
    }
  }
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace qel
