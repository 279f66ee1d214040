#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

namespace brindle::platform::web {

// How many descriptors the server's connections may hold at once: what the process could still
// open when the server began to listen, less a reserve for everything else the agent opens while
// the server is full (its log reopened, its calls to the MC, the status page's files, the
// sanitizers' probes of memory, which take a pipe). Without the reserve the accept loop, which
// takes the last descriptor whenever a client waits, leaves none for them. A connection holds one
// for its socket and one more while it sends a file.
//
// Holds are taken and given back on any I/O thread; the accept loop reads the count on its own.
class DescriptorBudget {
 public:
  static constexpr std::size_t kReserve = 32;

  // The connections' share of `available` descriptors: all but the reserve, which takes at most
  // half of them under a small limit. Nothing for no limit.
  static std::optional<std::size_t> ShareOf(std::optional<std::size_t> available);

  // One descriptor counted against the budget until it is given back or the hold goes. The
  // budget must outlive its holds.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : held_(other.held_) { other.held_ = nullptr; }
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { GiveBack(); }

    // Once the descriptor is closed; a second call does nothing.
    void GiveBack();

   private:
    friend class DescriptorBudget;
    explicit Hold(std::atomic<std::size_t>& held) : held_(&held) {}
    std::atomic<std::size_t>* held_ = nullptr;
  };

  // No limit until Allow says otherwise.
  DescriptorBudget() = default;
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  // Sets the budget from the descriptors the process may still open; before any hold is taken.
  void Allow(std::optional<std::size_t> available) { limit_ = ShareOf(available); }
  std::optional<std::size_t> Limit() const { return limit_; }

  Hold Take();
  // Whether the connections hold more than their share: one of them should make way.
  bool Exceeded() const { return limit_ && held_.load(std::memory_order_relaxed) > *limit_; }
  std::size_t Held() const { return held_.load(std::memory_order_relaxed); }

 private:
  std::optional<std::size_t> limit_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace brindle::platform::web
