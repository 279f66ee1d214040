#include "platform/web/idle_connections.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace brindle::platform::web {
namespace {

// Stands in for a connection: only its identity matters to the list.
struct Peer {
  int id;
};
using Peers = IdleConnections<Peer>;

class IdleConnectionsTest : public testing::Test {
 protected:
  // A peer whose read is now pending.
  Peers::Handle AddWaiting(int id) {
    peers_.push_back(std::make_shared<Peer>(Peer{id}));
    const auto handle = list_.Add(peers_.back());
    list_.Waiting(handle, list_.BeforeRead(handle));
    return handle;
  }
  int EvictedId() {
    const auto evicted = list_.EvictOldest();
    return evicted ? evicted->id : -1;
  }

  Peers list_;
  std::vector<std::shared_ptr<Peer>> peers_;
};

TEST_F(IdleConnectionsTest, EvictsTheLongestIdleFirstAndActivityMovesAPeerBack) {
  const auto first = AddWaiting(1);
  AddWaiting(2);
  AddWaiting(3);
  // 1 read something and waits again: now the most recently active.
  ASSERT_TRUE(list_.Resume(first));
  list_.Waiting(first, list_.BeforeRead(first));

  EXPECT_EQ(EvictedId(), 2);
  EXPECT_EQ(EvictedId(), 3);
  EXPECT_EQ(EvictedId(), 1);
  EXPECT_EQ(EvictedId(), -1);
}

TEST_F(IdleConnectionsTest, NeverEvictsAPeerThatIsBeingAnswered) {
  const auto answering = AddWaiting(1);
  ASSERT_TRUE(list_.Resume(answering));  // its request is being answered
  peers_.push_back(std::make_shared<Peer>(Peer{2}));
  list_.Add(peers_.back());  // accepted, first read not yet started
  EXPECT_EQ(EvictedId(), -1);
}

TEST_F(IdleConnectionsTest, TheReadHandlerOfAnEvictedPeerLeavesItAlone) {
  const auto handle = AddWaiting(1);
  EXPECT_EQ(EvictedId(), 1);
  EXPECT_FALSE(list_.Resume(handle));
}

// The read's handler may run on another thread before the reader marks itself waiting; the
// late mark must not make a peer that is being answered evictable.
TEST_F(IdleConnectionsTest, AWaitingMarkAfterTheHandlerRanIsIgnored) {
  peers_.push_back(std::make_shared<Peer>(Peer{1}));
  const auto handle = list_.Add(peers_.back());
  const auto ticket = list_.BeforeRead(handle);
  ASSERT_TRUE(list_.Resume(handle));
  list_.Waiting(handle, ticket);
  EXPECT_EQ(EvictedId(), -1);
}

TEST_F(IdleConnectionsTest, SkipsPeersAlreadyGoneAndForgetsRemovedOnes) {
  AddWaiting(1);
  const auto second = AddWaiting(2);
  AddWaiting(3);
  peers_[0].reset();        // being destroyed: its entry is still listed
  list_.Remove(second);     // destroyed
  EXPECT_EQ(EvictedId(), 3);
  EXPECT_EQ(EvictedId(), -1);
}

}  // namespace
}  // namespace brindle::platform::web
