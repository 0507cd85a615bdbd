// Independent outside runs side by side: each waits mostly on its program,
// so a few threads overlap their process starts and kernel work.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace vopa::utils {

// Calls work(i) for every i below n, on up to `workers` threads (the caller's
// own among them), and returns when all are done. Where no thread can be
// started the caller does the rest alone. work must not throw.
template <class F>
void ForEachConcurrently(size_t n, size_t workers, F&& work) {
  std::atomic<size_t> next{0};
  auto loop = [&] {
    for (size_t i = next++; i < n; i = next++) work(i);
  };
  std::vector<std::jthread> threads;
  const size_t extra = std::min(n, std::max<size_t>(workers, 1)) - (n > 0 ? 1 : 0);
  for (size_t t = 0; t < extra; ++t) {
    try {
      threads.emplace_back(loop);
    } catch (const std::system_error&) {
      break;
    }
  }
  loop();
  // The threads join as they go out of scope.
}

}  // namespace vopa::utils
