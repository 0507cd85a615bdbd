/*
 * Holds the out-of-line parts of Secret and the wiping call beneath them. Wipe overwrites memory
 * through OpenSSL, and the test observer sits in an atomic that the allocator's deallocate reads
 * through NotifyWiped. Copy assignment and append ask reserveFor for room first, so that growth
 * takes a new block and the old one is released through the wiping allocator.
 */
#include "utils/secret.h"

#include <openssl/crypto.h>

#include <atomic>

namespace vopa::utils {
namespace {
std::atomic<WipeObserver> wipeObserver{nullptr};
}  // namespace

void Wipe(void* p, size_t n) {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

void SetWipeObserverForTest(WipeObserver observer) { wipeObserver.store(observer); }

void detail::NotifyWiped(const void* p, size_t n) {
  if (auto f = wipeObserver.load(std::memory_order_relaxed)) f(p, n);
}

Secret::Secret(std::string&& s) : Secret(std::string_view(s)) {
  Wipe(s.data(), s.capacity());
  s.clear();
}

Secret& Secret::operator=(const Secret& o) {
  if (this == &o) return *this;
  clear();
  reserveFor(o.size());
  buf_.assign(o.buf_.begin(), o.buf_.end());
  return *this;
}

Secret& Secret::operator=(Secret&& o) noexcept {
  if (this == &o) return *this;
  clear();
  buf_ = std::move(o.buf_);  // equal allocators: the block moves, ours is freed (wiped)
  o.buf_.clear();
  return *this;
}

void Secret::clear() {
  Wipe(buf_.data(), buf_.capacity());
  buf_.clear();
}

void Secret::reserveFor(size_t n) {
  // Doubling keeps repeated appends cheap: with capacity 32, a need of 35 reserves 64.
  if (n > buf_.capacity()) buf_.reserve(std::max(n, 2 * buf_.capacity()));
}

Secret& Secret::operator+=(std::string_view s) {
  reserveFor(buf_.size() + s.size());
  buf_.insert(buf_.end(), s.begin(), s.end());
  return *this;
}

}  // namespace vopa::utils
