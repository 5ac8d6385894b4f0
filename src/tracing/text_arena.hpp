// Storage for the texts and small arrays of one span record: a bump allocator that starts in a
// buffer inside the record and continues in blocks of its own, so a typical span keeps its name,
// field names, values and thread name without an allocation of their own. Nothing is freed
// before the arena goes; only trivially destructible objects may live in it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vorn::tracing::detail {

template <std::size_t InlineBytes>
class TextArena {
 public:
  TextArena() = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  std::string_view copy(std::string_view text) {
    if (text.empty()) return {};
    char* to = static_cast<char*>(allocate(text.size(), 1));
    std::memcpy(to, text.data(), text.size());
    return {to, text.size()};
  }

  // Uninitialised room for `count` objects of T.
  template <class T>
  T* allocate_array(std::size_t count) {
    static_assert(std::is_trivially_destructible_v<T> && alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    return static_cast<T*>(allocate(sizeof(T) * count, alignof(T)));
  }

 private:
  // Both the inline buffer and every block start at the new-expression alignment, so aligning
  // the offset aligns the address.
  void* allocate(std::size_t bytes, std::size_t align) {
    std::size_t start = (used_ + align - 1) & ~(align - 1);
    if (start + bytes > capacity_) {
      const std::size_t size = std::max<std::size_t>(bytes, blocks_.empty() ? 1024 : 4096);
      blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
      current_ = blocks_.back().get();
      capacity_ = size;
      start = 0;
    }
    used_ = start + bytes;
    return current_ + start;
  }

  std::byte* current_ = inline_;
  std::size_t used_ = 0;
  std::size_t capacity_ = InlineBytes;
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  alignas(__STDCPP_DEFAULT_NEW_ALIGNMENT__) std::byte inline_[InlineBytes];
};

}  // namespace vorn::tracing::detail
