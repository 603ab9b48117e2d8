// The one bounds-checked reader of outside bytes (PE files, firmware volumes and files, HII
// packages, the variable file, PCD databases): an object is taken at an offset only after offset
// and size are checked against what is left, by subtraction, so that no sum can overflow. A read
// that does not fit is an Error naming what was read and where:
//   "section header 3 at offset 0x1f8: 40 bytes do not fit in 0x200".
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "emulator/base/error.h"

namespace zema {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}
  std::size_t Size() const { return data_.size(); }
  std::span<const std::uint8_t> Data() const { return data_; }
  bool Fits(std::uint64_t offset, std::uint64_t size) const {
    return offset <= data_.size() && size <= data_.size() - offset;
  }

  // The words of a read that does not fit.
  Error OutOfRange(std::string_view what, std::uint64_t offset, std::uint64_t size) const {
    char text[96];
    std::snprintf(text, sizeof text, " at offset 0x%llx: %llu %s fit in 0x%llx",
                  static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size),
                  size == 1 ? "byte does not" : "bytes do not", static_cast<unsigned long long>(data_.size()));
    return Error{std::string(what) + text};
  }
  Status Check(std::string_view what, std::uint64_t offset, std::uint64_t size) const {
    if (!Fits(offset, size)) return OutOfRange(what, offset, size);
    return {};
  }

  template <typename T>
  Result<T> Read(std::uint64_t offset, std::string_view what) const {
    static_assert(std::is_trivially_copyable_v<T>);
    if (!Fits(offset, sizeof(T))) return OutOfRange(what, offset, sizeof(T));
    T value;
    std::memcpy(&value, data_.data() + offset, sizeof(T));
    return value;
  }
  // The bytes at offset, as stored.
  Result<std::span<const std::uint8_t>> Slice(std::uint64_t offset, std::uint64_t size, std::string_view what) const {
    if (!Fits(offset, size)) return OutOfRange(what, offset, size);
    return data_.subspan(offset, size);
  }

 private:
  std::span<const std::uint8_t> data_;
};

// Sequential reads (strings, opcodes, records): each read takes its bytes at the cursor's offset
// and moves past them; a read that does not fit leaves the cursor where it was.
class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> data, std::uint64_t offset = 0) : reader_(data), offset_(offset) {}
  const ByteReader& Reader() const { return reader_; }
  std::uint64_t Offset() const { return offset_; }
  std::uint64_t Remaining() const { return offset_ < reader_.Size() ? reader_.Size() - offset_ : 0; }
  bool AtEnd() const { return Remaining() == 0; }

  template <typename T>
  Result<T> Peek(std::string_view what) const {
    return reader_.Read<T>(offset_, what);
  }
  template <typename T>
  Result<T> Take(std::string_view what) {
    Result<T> value = reader_.Read<T>(offset_, what);
    if (value) offset_ += sizeof(T);
    return value;
  }
  Result<std::span<const std::uint8_t>> Bytes(std::uint64_t size, std::string_view what) {
    auto bytes = reader_.Slice(offset_, size, what);
    if (bytes) offset_ += size;
    return bytes;
  }
  Status Skip(std::uint64_t size, std::string_view what) {
    if (!reader_.Fits(offset_, size)) return reader_.OutOfRange(what, offset_, size);
    offset_ += size;
    return {};
  }

 private:
  ByteReader reader_;
  std::uint64_t offset_;
};

}  // namespace zema
