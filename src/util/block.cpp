/*
 * Hands out raw blocks by size class: below kLargeBlock from malloc, at or above it from an
 * anonymous mapping trimmed to start on a 2 MiB boundary and advised for huge pages. The size
 * passed to freeBlock and resizeBlock picks the class, so it must be the size the block was
 * allocated or last resized with. Block owns one pointer with its size and frees it through the
 * same class.
 */
#include "util/block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace zz::util {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Rounds up to the page size, read once; with 4096-byte pages 5000 becomes 8192.
std::size_t pageRound(std::size_t n) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

bool mapped(std::size_t n) { return n >= kLargeBlock; }

// Where the kernel offers no transparent huge pages madvise fails, and the
// block simply keeps ordinary pages.
void adviseHuge(void* p, std::size_t n) { ::madvise(p, n, MADV_HUGEPAGE); }

void* mapAligned(std::size_t n) {
  const std::size_t len = pageRound(n);
  // One extra 2 MiB is mapped so an aligned stretch of len bytes always fits; with len 3 MiB and
  // raw 1 MiB past a boundary, 1 MiB is trimmed at each end.
  void* raw = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  // Only whole aligned 2 MiB stretches can become huge pages: trim the
  // mapping to start on such a boundary.
  auto start = reinterpret_cast<std::uintptr_t>(raw);
  auto aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  // This works out to start + 2 MiB - aligned, the whole extra 2 MiB when raw was already aligned.
  std::size_t tail = (start + len + kHugePage) - (aligned + len);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + len), tail);
  void* p = reinterpret_cast<void*>(aligned);
  adviseHuge(p, len);
  return p;
}

}  // namespace

void* allocateBlock(std::size_t n) {
  // A zero-byte request still asks malloc for one byte.
  if (!mapped(n)) return std::malloc(n == 0 ? 1 : n);
  return mapAligned(n);
}

void freeBlock(void* p, std::size_t n) {
  if (p == nullptr) return;
  if (!mapped(n)) {
    std::free(p);
    return;
  }
  ::munmap(p, pageRound(n));
}

void* resizeBlock(void* p, std::size_t size, std::size_t n) {
  if (p == nullptr) return allocateBlock(n);
  if (mapped(size) && mapped(n)) {
    void* q = ::mremap(p, pageRound(size), pageRound(n), MREMAP_MAYMOVE);
    if (q == MAP_FAILED) return nullptr;
    // When growing, the advice is given again over the whole new length.
    if (n > size) adviseHuge(q, pageRound(n));
    return q;
  }
  if (!mapped(size) && !mapped(n)) return std::realloc(p, n == 0 ? 1 : n);
  // Across the boundary: at most kLargeBlock bytes to copy.
  void* q = allocateBlock(n);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, size < n ? size : n);
  freeBlock(p, size);
  return q;
}

Block::Block(std::size_t n) : p_(static_cast<char*>(allocateBlock(n))), n_(n) {
  if (p_ == nullptr) throw std::bad_alloc();
}

Block::~Block() { freeBlock(p_, n_); }

Block::Block(Block&& other) noexcept
    : p_(std::exchange(other.p_, nullptr)), n_(std::exchange(other.n_, 0)) {}

Block& Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    freeBlock(p_, n_);
    p_ = std::exchange(other.p_, nullptr);
    n_ = std::exchange(other.n_, 0);
  }
  return *this;
}

// On failure resizeBlock leaves p untouched, so p_ and n_ stay as they were when bad_alloc is
// thrown.
void Block::resize(std::size_t n) {
  void* q = resizeBlock(p_, n_, n);
  if (q == nullptr) throw std::bad_alloc();
  p_ = static_cast<char*>(q);
  n_ = n;
}

}  // namespace zz::util
