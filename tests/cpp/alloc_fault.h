// Failing allocations on purpose: every operator new of the test binary counts while a
// fault is armed, and the chosen ones throw std::bad_alloc.
#pragma once

#include <cstdint>

namespace qel::testing {

class AllocationFault {
 public:
  // Allocation number `at` (0-based, counted from here, on every thread) throws, and
  // so does every later one when `and_after`.
  AllocationFault(uint64_t at, bool and_after);
  ~AllocationFault();
  AllocationFault(const AllocationFault&) = delete;
  AllocationFault& operator=(const AllocationFault&) = delete;

  // Whether any allocation has been made to fail.
  bool Fired() const;
};

}  // namespace qel::testing
