// Calls that take a FIFO as a path, guarded so that a call that blocks on it fails the
// test instead of hanging it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>

namespace qel::testing {

// Makes a FIFO at path; false when the file system does not allow one.
inline bool MakeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// Runs call on a thread of its own and waits up to limit for it. A call still running
// then is taken to be stuck on the FIFO: a writer opens and closes it until the call
// ends, and the result is false.
template <typename Call>
bool FinishesWithoutAWriter(const std::string& fifo, Call&& call,
                            std::chrono::seconds limit = std::chrono::seconds(10)) {
  std::future<void> done = std::async(std::launch::async, std::forward<Call>(call));
  if (done.wait_for(limit) == std::future_status::ready) {
    done.get();
    return true;
  }
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  done.get();
  return false;
}

}  // namespace qel::testing
