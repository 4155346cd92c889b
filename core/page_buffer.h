// Buffers of 64 KiB or more as pages mapped for them alone, handed back to the
// system when freed. The heap would keep a freed buffer's pages resident whenever
// something allocated later sits above it, or when another thread's arena holds it.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

// Sanitizer builds keep the heap, whose buffers they can check.
#if (defined(__unix__) || defined(__APPLE__)) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#include <sys/mman.h>
#define QEL_PAGE_MMAP 1
#endif

namespace qel {

template <typename T>
struct PageAllocator {
  using value_type = T;
  // Smaller buffers come from the heap as usual; mapping rounds up to whole pages.
  static constexpr size_t kMappedBytes = size_t{1} << 16;

  PageAllocator() = default;
  template <typename U>
  PageAllocator(const PageAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
#ifdef QEL_PAGE_MMAP
    if (bytes >= kMappedBytes) {
      void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      return static_cast<T*>(p);
    }
#endif
    return static_cast<T*>(::operator new(bytes));
  }

  void deallocate(T* p, [[maybe_unused]] size_t n) {
#ifdef QEL_PAGE_MMAP
    const size_t bytes = n * sizeof(T);
    if (bytes >= kMappedBytes) {
      munmap(p, bytes);
      return;
    }
#endif
    ::operator delete(p);
  }

  template <typename U>
  bool operator==(const PageAllocator<U>&) const {
    return true;
  }
};

template <typename T>
using PageVector = std::vector<T, PageAllocator<T>>;

}  // namespace qel
