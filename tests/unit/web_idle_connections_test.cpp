#include "platform/web/idle_connections.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace brindle::platform::web {
namespace {

// Stands in for a connection: it registers itself and leaves the list when destroyed, as the
// server's connections do.
struct Peer;
using Peers = IdleConnections<Peer>;

struct Peer : Peers::Entry, std::enable_shared_from_this<Peer> {
  Peer(int peer_id, Peers& peers) : id(peer_id), list(peers) { list.Add(*this); }
  ~Peer() { list.Remove(*this); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int id;
  Peers& list;
};

class IdleConnectionsTest : public testing::Test {
 protected:
  Peer& AddPeer(int id) { return *peers_.emplace_back(std::make_shared<Peer>(id, list_)); }
  Peer& AddWaiting(int id, Peers::Stamp since) {
    Peer& peer = AddPeer(id);
    peer.MarkWaiting(since);
    return peer;
  }
  // The longest-waiting peer's id, closed as the server closes it (it stops waiting); -1 for none.
  int EvictLongestWaiting() {
    const auto found = list_.LongestWaiting();
    if (!found) return -1;
    EXPECT_TRUE(found->connection->StillWaitingSince(found->waiting_since));
    found->connection->MarkBusy();
    return found->connection->id;
  }

  Peers list_;  // before the peers, which leave it when they go
  std::vector<std::shared_ptr<Peer>> peers_;
};

TEST_F(IdleConnectionsTest, FindsTheLongestWaitingFirstAndActivityMovesAPeerBack) {
  Peer& first = AddWaiting(1, 100);
  AddWaiting(2, 200);
  AddWaiting(3, 300);
  // 1 read something and waits again: now the most recently active.
  first.MarkBusy();
  first.MarkWaiting(400);

  EXPECT_EQ(EvictLongestWaiting(), 2);
  EXPECT_EQ(EvictLongestWaiting(), 3);
  EXPECT_EQ(EvictLongestWaiting(), 1);
  EXPECT_EQ(EvictLongestWaiting(), -1);
}

TEST_F(IdleConnectionsTest, NeverFindsAPeerThatIsBeingAnswered) {
  Peer& answering = AddWaiting(1, 100);
  answering.MarkBusy();  // its request is being answered
  AddPeer(2);            // accepted, first read not yet started
  EXPECT_EQ(EvictLongestWaiting(), -1);
}

// The search runs on another thread than the connection, which acts on what was found only if
// the connection has not stirred since.
TEST_F(IdleConnectionsTest, WhatWasFoundStandsOnlyWhileThePeerKeepsWaiting) {
  Peer& peer = AddWaiting(1, 100);
  const auto found = list_.LongestWaiting();
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(peer.StillWaitingSince(found->waiting_since));

  peer.MarkBusy();
  EXPECT_FALSE(peer.StillWaitingSince(found->waiting_since));
  peer.MarkWaiting(200);  // answered and waiting again: no longer the wait that was found
  EXPECT_FALSE(peer.StillWaitingSince(found->waiting_since));
  EXPECT_FALSE(peer.StillWaitingSince(Peers::kBusy));
}

TEST_F(IdleConnectionsTest, SkipsPeersAlreadyGoneAndForgetsRemovedOnes) {
  // Peer 1 has lost its last owner, but its destructor has not yet taken it off the list.
  auto dying = std::make_unique<Peer>(1, list_);
  std::shared_ptr<Peer> last_owner(dying.get(), [](Peer*) {});
  dying->MarkWaiting(100);
  last_owner.reset();
  AddWaiting(2, 200);
  AddWaiting(3, 300);
  peers_.erase(peers_.begin());  // peer 2 is destroyed and leaves the list

  EXPECT_EQ(EvictLongestWaiting(), 3);
  EXPECT_EQ(EvictLongestWaiting(), -1);
}

// Connections mark themselves on their own threads while the accepting thread searches and
// others come and go; under ThreadSanitizer this shows the marks need no lock.
TEST_F(IdleConnectionsTest, MarksOnOtherThreadsNeedNoLock) {
  constexpr int kPeersPerThread = 8;
  constexpr int kRounds = 2000;
  std::atomic<bool> done{false};
  std::vector<std::thread> owners;
  for (int t = 0; t < 2; ++t) {
    owners.emplace_back([this, t] {
      std::vector<std::shared_ptr<Peer>> own;
      for (int i = 0; i < kPeersPerThread; ++i) own.push_back(std::make_shared<Peer>(t * 100 + i, list_));
      for (int round = 0; round < kRounds; ++round) {
        for (auto& peer : own) {
          peer->MarkWaiting(round + 1);
          peer->MarkBusy();
        }
        if (round % 100 == 0) own[static_cast<std::size_t>(round / 100) % own.size()] = std::make_shared<Peer>(t * 100 + round, list_);
      }
    });
  }
  std::thread searcher([&] {
    while (!done.load()) {
      (void)list_.LongestWaiting();
      std::this_thread::yield();
    }
  });
  for (auto& owner : owners) owner.join();
  done = true;
  searcher.join();
  EXPECT_EQ(EvictLongestWaiting(), -1);  // every peer ended busy, and the gone ones left the list
}

}  // namespace
}  // namespace brindle::platform::web
