#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace brindle::platform::web {

// The server's connections ordered by their last activity, so that when the server runs out of
// descriptors it can close the one that waited longest for its client (an idle keep-alive
// connection or a request that stopped half-way) and take the new one instead.
//
// A connection is idle from the moment its read is pending until that read's handler runs;
// only idle connections can be evicted. Whoever moves a connection out of the idle state owns
// its socket from then on: the handler (Resume returns true) or the evictor (Resume returns
// false, and the handler must leave the socket alone). Every step is a splice under the lock.
template <class Connection>
class IdleConnections {
  enum class State { kBusy, kIdle, kEvicted };
  struct Entry {
    std::weak_ptr<Connection> connection;
    State state = State::kBusy;
    std::uint64_t resumed = 0;  // read handlers run so far
  };
  using Entries = std::list<Entry>;

 public:
  using Handle = typename Entries::iterator;
  // Taken before a read is started, handed to Waiting after.
  using Ticket = std::uint64_t;

  // A new connection, busy until its first read is pending.
  Handle Add(std::weak_ptr<Connection> connection) {
    Entries entry;
    entry.push_back(Entry{.connection = std::move(connection)});
    const Handle handle = entry.begin();
    const std::lock_guard lock(mutex_);
    busy_.splice(busy_.end(), entry);
    return handle;
  }

  void Remove(Handle handle) {
    Entries gone;
    const std::lock_guard lock(mutex_);
    gone.splice(gone.end(), handle->state == State::kIdle ? idle_ : busy_, handle);
  }

  Ticket BeforeRead(Handle handle) const {
    const std::lock_guard lock(mutex_);
    return handle->resumed;
  }

  // The read is pending: the connection becomes the most recently active idle one, unless its
  // handler has already run (on another thread) since the ticket was taken.
  void Waiting(Handle handle, Ticket ticket) {
    const std::lock_guard lock(mutex_);
    if (handle->resumed != ticket || handle->state != State::kBusy) return;
    handle->state = State::kIdle;
    idle_.splice(idle_.end(), busy_, handle);
  }

  // The read handler runs; false when the connection was evicted, whose socket the handler must
  // not touch.
  bool Resume(Handle handle) {
    const std::lock_guard lock(mutex_);
    ++handle->resumed;
    if (handle->state == State::kEvicted) return false;
    if (handle->state == State::kIdle) busy_.splice(busy_.end(), idle_, handle);
    handle->state = State::kBusy;
    return true;
  }

  // Takes the longest-idle connection out of the idle ones; the caller closes it. Nothing when
  // no connection is idle.
  std::shared_ptr<Connection> EvictOldest() {
    while (true) {
      std::weak_ptr<Connection> oldest;
      {
        const std::lock_guard lock(mutex_);
        if (idle_.empty()) return nullptr;
        const Handle handle = idle_.begin();
        handle->state = State::kEvicted;
        busy_.splice(busy_.end(), idle_, handle);
        oldest = handle->connection;
      }
      // A connection already being destroyed closes by itself; the next one is taken instead.
      if (auto connection = oldest.lock()) return connection;
    }
  }

 private:
  mutable std::mutex mutex_;
  Entries idle_;  // oldest activity first
  Entries busy_;  // being answered, not yet reading, or evicted
};

}  // namespace brindle::platform::web
