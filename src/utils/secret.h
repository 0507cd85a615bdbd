// Keys and passwords in memory that is wiped when it is released: a freed
// buffer keeps its bytes until something else is written there, and a core
// dump or a later read of the heap must not find a volume key in it.
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vopa::utils {

// Zeroes n bytes at p in a way the compiler may not drop as a dead store.
void Wipe(void* p, size_t n);

// Called with every block just wiped, before it is freed (tests check the
// bytes); nullptr switches it off.
using WipeObserver = void (*)(const void* p, size_t n);
void SetWipeObserverForTest(WipeObserver observer);

namespace detail {
void NotifyWiped(const void* p, size_t n);
}  // namespace detail

// std::allocator that wipes every block before freeing it, so a buffer left
// behind by growth is wiped as well as the last one.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    Wipe(p, n * sizeof(T));
    detail::NotifyWiped(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// A key, password or text holding one (a device-mapper table, a password on
// a program's standard input). Every byte is on the heap (no small-string
// buffer inside the object that a move would leave behind) and wiped when
// released; a moved-from value is empty. Deliberately not printable and not
// convertible to std::string: a copy in an ordinary string is never wiped.
class Secret {
 public:
  Secret() = default;
  Secret(const char* s) : Secret(std::string_view(s)) {}
  Secret(std::string_view s) : buf_(s.begin(), s.end()) {}
  Secret(const std::string& s) : Secret(std::string_view(s)) {}
  // Takes the text and wipes the string it came in.
  Secret(std::string&& s);
  Secret(const Secret&) = default;
  Secret(Secret&& o) noexcept : buf_(std::move(o.buf_)) { o.buf_.clear(); }
  Secret& operator=(const Secret& o);
  Secret& operator=(Secret&& o) noexcept;
  ~Secret() = default;  // the allocator wipes

  std::string_view view() const { return {buf_.data(), buf_.size()}; }
  const char* data() const { return buf_.data(); }
  size_t size() const { return buf_.size(); }
  bool empty() const { return buf_.empty(); }
  // Wipes the bytes; the value is empty after.
  void clear();

  Secret& operator+=(std::string_view s);
  friend Secret operator+(Secret a, std::string_view b) { return std::move(a += b); }

  friend bool operator==(const Secret& a, const Secret& b) { return a.view() == b.view(); }
  template <class T>
    requires(std::convertible_to<const T&, std::string_view> && !std::same_as<T, Secret>)
  friend bool operator==(const Secret& a, const T& b) {
    return a.view() == std::string_view(b);
  }

 private:
  // Grows into fresh memory only, so the block it leaves goes through the
  // allocator and is wiped.
  void reserveFor(size_t n);

  std::vector<char, WipingAllocator<char>> buf_;
};

// What output and error texts must not show.
using Secrets = std::vector<Secret>;

}  // namespace vopa::utils
