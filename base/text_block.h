// A text formatted into a block of fixed size, cut to fit: log lines and
// diagnostic records. The block is the caller's, an array or a heap block
// (a ForwardThread formats on the heap to keep its stack small); the text
// in it is always terminated, and what does not fit is cut.
#ifndef BASE_TEXT_BLOCK_H
#define BASE_TEXT_BLOCK_H

#include <cstdarg>
#include <cstddef>

class TextBlock {
 public:
  // An empty text in block, of size bytes. A null block holds nothing, and
  // every Add leaves it so.
  TextBlock(char *block, size_t size);

  // Appends the formatted text, cut at the end of the block.
  void Add(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  void AddV(const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));

  const char *text() const { return block_; }
  size_t length() const { return length_; }
  // Where the next character goes and the bytes left from there, the
  // terminator's included: for writers that append on their own.
  char *end() const { return block_ + length_; }
  size_t room() const { return size_ - length_; }

 private:
  char *block_;
  size_t size_;
  size_t length_ = 0;
};

#endif
