// Memory for whole messages: input lines, the long texts read from them,
// file contents decoded from those texts.
//
// On the virtual machines we run on, the first touch of an ordinary 4 KiB
// page costs tens of microseconds: filling a fresh 48 MiB buffer took more
// than half a second, far longer than copying the bytes.  Blocks of
// kLargeBlock bytes or more are therefore mapped on their own, aligned to
// 2 MiB and advised as transparent huge pages, which make the first touch
// about a hundred times cheaper wherever the kernel allows them (and change
// nothing where it does not).  Growing such a block moves its pages instead
// of copying them.  Smaller blocks come from malloc.
#pragma once

#include <cstddef>

namespace zz::util {

inline constexpr std::size_t kLargeBlock = std::size_t{2} << 20;

// n bytes (uninitialised), or nullptr when no memory can be had.
void* allocateBlock(std::size_t n);
// Frees a block; n is the size it was allocated (or last resized) with.
void freeBlock(void* p, std::size_t n);
// The block resized from `size` to n bytes, the first min(size, n) kept;
// nullptr (and p untouched) when no memory can be had.
void* resizeBlock(void* p, std::size_t size, std::size_t n);

// An owned block of bytes.  Like any container it throws std::bad_alloc
// when no memory can be had.
class Block {
 public:
  Block() = default;
  explicit Block(std::size_t n);
  ~Block();
  Block(Block&& other) noexcept;
  Block& operator=(Block&& other) noexcept;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  char* data() const { return p_; }
  std::size_t size() const { return n_; }
  // Keeps the first min(size(), n) bytes.
  void resize(std::size_t n);

 private:
  char* p_ = nullptr;
  std::size_t n_ = 0;
};

}  // namespace zz::util
