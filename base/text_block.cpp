// Formatting into a bounded block.
#include "base/text_block.h"

#include <cstdio>

TextBlock::TextBlock(char *block, size_t size)
    : block_(block), size_(block != nullptr ? size : 0) {
  if (size_ > 0) block_[0] = '\0';
}

void TextBlock::Add(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  AddV(fmt, ap);
  va_end(ap);
}

void TextBlock::AddV(const char *fmt, va_list ap) {
  // Also stops a null block, whose size is 0, before any write.
  if (length_ + 1 >= size_) return;
  int n = std::vsnprintf(block_ + length_, size_ - length_, fmt, ap);
  if (n <= 0) return;
  size_t left = size_ - length_ - 1;
  // vsnprintf returns the uncut length: with size 10, length 4 and n 20, only 5 characters fit and
  // the length becomes 9.
  length_ += static_cast<size_t>(n) < left ? static_cast<size_t>(n) : left;
}
