#include "alloc_fault.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_armed{false};
std::atomic<bool> g_and_after{false};
std::atomic<bool> g_fired{false};
std::atomic<uint64_t> g_count{0};
std::atomic<uint64_t> g_at{0};

void MaybeFail() {
  if (!g_armed.load(std::memory_order_acquire)) return;
  const uint64_t n = g_count.fetch_add(1, std::memory_order_relaxed);
  const uint64_t at = g_at.load(std::memory_order_relaxed);
  if (n == at || (n > at && g_and_after.load(std::memory_order_relaxed))) {
    g_fired.store(true, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
}

void* Allocate(std::size_t size) {
  MaybeFail();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* AllocateAligned(std::size_t size, std::align_val_t align) {
  MaybeFail();
  const auto alignment = static_cast<std::size_t>(align);
  const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
  void* p = std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// Every form, since a sanitizer's runtime supplies any form left out, and a block from
// one allocator must not go back to the other.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  return AllocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return AllocateAligned(size, align);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return AllocateAligned(size, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t align,
                     const std::nothrow_t& tag) noexcept {
  return operator new(size, align, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace qel::testing {

AllocationFault::AllocationFault(uint64_t at, bool and_after) {
  g_count.store(0);
  g_at.store(at);
  g_and_after.store(and_after);
  g_fired.store(false);
  g_armed.store(true, std::memory_order_release);
}

AllocationFault::~AllocationFault() { g_armed.store(false, std::memory_order_release); }

bool AllocationFault::Fired() const { return g_fired.load(); }

}  // namespace qel::testing
