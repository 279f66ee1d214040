#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

namespace brindle::platform::web {

// The server's live connections, so that when the server runs out of descriptors it can find the
// one that has waited longest for its client (an idle keep-alive connection or a request that
// stopped half-way) and close it to take the new one instead.
//
// A request never takes the registry's lock: each connection marks itself waiting or busy in its
// own atomic, on its own thread. The lock guards only the list itself, taken when a connection
// comes and goes and by the rare search for the longest-waiting one. The search runs on another
// thread, so what it finds may have changed by the time the connection's own thread acts on it:
// that thread closes the connection only if it is still waiting since the moment the search saw
// (StillWaitingSince).
//
// Connection derives from IdleConnections<Connection>::Entry and from
// std::enable_shared_from_this<Connection>.
template <class Connection>
class IdleConnections {
 public:
  // A time on any steady clock, in any unit, as long as every connection uses the same one.
  using Stamp = std::int64_t;
  static constexpr Stamp kBusy = std::numeric_limits<Stamp>::max();

  class Entry {
   public:
    // The connection's read is pending: from now on it waits for its client. Own thread only.
    void MarkWaiting(Stamp now) { waiting_since_.store(now, std::memory_order_relaxed); }
    // Bytes arrived (or the read failed): the connection is working. Own thread only.
    void MarkBusy() { waiting_since_.store(kBusy, std::memory_order_relaxed); }
    // Whether the connection has waited without a break since a search saw it waiting at stamp.
    bool StillWaitingSince(Stamp stamp) const {
      return stamp != kBusy && waiting_since_.load(std::memory_order_relaxed) == stamp;
    }

   private:
    friend class IdleConnections;
    std::atomic<Stamp> waiting_since_{kBusy};
    Entry* previous_ = nullptr;
    Entry* next_ = nullptr;
  };

  // The connection that has waited longest, with the moment it began to wait.
  struct Found {
    std::shared_ptr<Connection> connection;
    Stamp waiting_since;
  };

  IdleConnections() = default;
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  void Add(Entry& entry) {
    const std::lock_guard lock(mutex_);
    entry.previous_ = nullptr;
    entry.next_ = first_;
    if (first_ != nullptr) first_->previous_ = &entry;
    first_ = &entry;
  }

  void Remove(Entry& entry) {
    const std::lock_guard lock(mutex_);
    if (entry.previous_ != nullptr) entry.previous_->next_ = entry.next_;
    if (entry.next_ != nullptr) entry.next_->previous_ = entry.previous_;
    if (first_ == &entry) first_ = entry.next_;
    entry.previous_ = entry.next_ = nullptr;
  }

  // The longest-waiting connection; nothing when none waits. Connections already being destroyed
  // are passed over: they close by themselves.
  std::optional<Found> LongestWaiting() {
    const std::lock_guard lock(mutex_);
    while (true) {
      Entry* oldest = nullptr;
      Stamp oldest_since = kBusy;
      for (Entry* entry = first_; entry != nullptr; entry = entry->next_) {
        const Stamp since = entry->waiting_since_.load(std::memory_order_relaxed);
        if (since < oldest_since && !Owner(*entry).weak_from_this().expired()) {
          oldest = entry;
          oldest_since = since;
        }
      }
      if (oldest == nullptr) return std::nullopt;
      // Its destructor, if it has just begun, waits for the lock to leave the list.
      if (auto connection = Owner(*oldest).weak_from_this().lock()) return Found{std::move(connection), oldest_since};
    }
  }

 private:
  static Connection& Owner(Entry& entry) { return static_cast<Connection&>(entry); }

  mutable std::mutex mutex_;
  Entry* first_ = nullptr;
};

}  // namespace brindle::platform::web
