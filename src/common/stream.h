// Byte-stream seams: what the frame codec reads from and writes to. A TLS
// connection implements both; tests use in-memory streams. Implementations
// are not required to be thread-safe.
#pragma once

#include <cstddef>

#include "common/result.h"

namespace kestrova {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes into `buf`. Returns the count read, 0 only at the end
  // of the stream, or the transport's error.
  virtual Result<size_t> Read(void* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all `n` bytes (as one logical write) or returns the error.
  virtual Status Write(const void* buf, size_t n) = 0;
};

class Stream : public Reader, public Writer {};

}  // namespace kestrova
