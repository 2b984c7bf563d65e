#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "probe/receive_ring.h"
#include "probe/receive_thread.h"

namespace {

using probe::ReceiveRing;

std::unique_ptr<ReceiveRing> NewRing() {
  return std::make_unique<ReceiveRing>();
}

TEST(ReceiveRing, HoldsOneLessThanItsStorageAndFreesOneSlotPerPop) {
  auto ring = NewRing();
  std::uint8_t byte = 0;
  EXPECT_FALSE(ring->Pop(byte));
  EXPECT_EQ(ring->Head(), 0);
  EXPECT_EQ(ring->Tail(), 0);
  for (std::int32_t i = 0; i < ReceiveRing::kCapacity - 1; ++i) {
    ASSERT_TRUE(ring->Push(static_cast<std::uint8_t>(i)));
  }
  EXPECT_FALSE(ring->Push(0xEE)) << "full: the byte is lost";
  ASSERT_TRUE(ring->Pop(byte));
  EXPECT_EQ(byte, 0);
  EXPECT_TRUE(ring->Push(0x77));
  EXPECT_FALSE(ring->Push(0x78));
}

TEST(ReceiveRing, BytesPushedAcrossTheWrapComeOutInOrder) {
  auto ring = NewRing();
  std::uint8_t byte = 0;
  // Move both indices to just before the end of the storage.
  for (std::int32_t i = 0; i < ReceiveRing::kCapacity - 3; ++i) {
    ASSERT_TRUE(ring->Push(0));
    ASSERT_TRUE(ring->Pop(byte));
  }
  for (std::uint8_t i = 1; i <= 10; ++i) ASSERT_TRUE(ring->Push(i));
  EXPECT_EQ(ring->Head(), 7) << "wrapped to the start";
  for (std::uint8_t i = 1; i <= 10; ++i) {
    ASSERT_TRUE(ring->Pop(byte));
    EXPECT_EQ(byte, i);
  }
  EXPECT_FALSE(ring->Pop(byte));
  EXPECT_EQ(ring->Tail(), 7);
}

TEST(ReceiveRing, TwoThreadsSeeEveryByteInOrder) {
  auto ring = NewRing();
  constexpr std::uint32_t kBytes = 5'000'000;  // more than the ring holds
  std::thread producer([&] {
    for (std::uint32_t i = 0; i < kBytes;) {
      if (ring->Push(static_cast<std::uint8_t>(i * 7 + (i >> 8)))) ++i;
    }
  });
  std::uint32_t popped = 0;
  std::uint32_t wrong = 0;
  std::uint8_t byte = 0;
  while (popped < kBytes) {
    if (ring->Pop(byte)) {
      if (byte != static_cast<std::uint8_t>(popped * 7 + (popped >> 8))) ++wrong;
      ++popped;
    }
  }
  producer.join();
  EXPECT_EQ(wrong, 0u);
  EXPECT_FALSE(ring->Pop(byte));
}

struct ReplyCase {
  const char* name;
  std::vector<std::uint8_t> packet;
  std::int32_t received;
  std::vector<std::uint8_t> pushed;
};

// Names the row in test listings.
void PrintTo(const ReplyCase& row, std::ostream* out) {
  *out << row.name;
}

class PushReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(PushReplyTest, PushesOnlyThePayloadThatArrived) {
  auto ring = NewRing();
  probe::PushReply(*ring, GetParam().packet, GetParam().received);
  std::vector<std::uint8_t> popped;
  std::uint8_t byte = 0;
  while (ring->Pop(byte)) popped.push_back(byte);
  EXPECT_EQ(popped, GetParam().pushed);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, PushReplyTest,
    ::testing::Values(
        ReplyCase{"lengthFive", {0xA3, 5, 'a', 'b', 'c', 'x', 'y'}, 7, {'a', 'b', 'c'}},
        ReplyCase{"lengthZero", {0xA3, 0, 'a'}, 3, {}},
        ReplyCase{"lengthOne", {0xA3, 1, 'a'}, 3, {}},
        ReplyCase{"lengthTwo", {0xA3, 2, 'a'}, 3, {}},
        ReplyCase{"claimsMoreThanReceived", {0xA3, 60, 'a', 'b', 0, 0}, 4, {'a', 'b'}},
        ReplyCase{"claimsMoreThanTheBuffer", {0xA3, 255, 'a', 'b'}, 200, {'a', 'b'}},
        ReplyCase{"nothingReceived", {0xA3, 5, 'a', 'b', 'c'}, 0, {}},
        ReplyCase{"oneByteReceived", {0xA3}, 1, {}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(PushReply, AFullRingDropsBytesButKeepsTheFollowingOnes) {
  auto ring = NewRing();
  for (std::int32_t i = 0; i < ReceiveRing::kCapacity - 2; ++i) ASSERT_TRUE(ring->Push(0));
  const std::array<std::uint8_t, 5> packet{0xA3, 5, 'a', 'b', 'c'};
  EXPECT_EQ(probe::PushReply(*ring, packet, 5), 2);
  std::uint8_t byte = 0;
  ASSERT_TRUE(ring->Pop(byte));
  EXPECT_EQ(probe::PushReply(*ring, packet, 5), 2) << "one slot came free";
}

TEST(PushReply, AfterAnOverflowTheRingKeepsWhatFitAndTakesTheNextReplyInOrder) {
  auto ring = NewRing();
  for (std::int32_t i = 0; i < ReceiveRing::kCapacity - 3; ++i) ASSERT_TRUE(ring->Push(0));
  const std::array<std::uint8_t, 7> first{0xA3, 7, 'a', 'b', 'c', 'd', 'e'};
  EXPECT_EQ(probe::PushReply(*ring, first, 7), 3) << "room for two";
  std::uint8_t byte = 0;
  ASSERT_TRUE(ring->Pop(byte));
  const std::array<std::uint8_t, 5> second{0xA3, 5, 'x', 'y', 'z'};
  EXPECT_EQ(probe::PushReply(*ring, second, 5), 2) << "room for one";

  std::vector<std::uint8_t> held;
  held.reserve(ReceiveRing::kCapacity);
  while (ring->Pop(byte)) held.push_back(byte);
  ASSERT_EQ(held.size(), static_cast<std::size_t>(ReceiveRing::kCapacity - 1));
  EXPECT_EQ(std::vector<std::uint8_t>(held.end() - 4, held.end()),
            (std::vector<std::uint8_t>{0, 'a', 'b', 'x'}));
  EXPECT_EQ(std::count(held.begin(), held.end() - 3, 0), ReceiveRing::kCapacity - 4);
}

// The pump may take bytes while a reply is being pushed, so a refused byte
// does not end the reply: every later byte is still offered, in order.
TEST(PushReply, OffersEveryByteAfterARefusedOne) {
  struct RefusingRing {
    // Takes the run up to its second byte ever offered, which it refuses;
    // the pump frees a slot right after.
    std::size_t PushSome(std::span<const std::uint8_t> bytes) {
      std::size_t taken = 0;
      for (const std::uint8_t byte : bytes) {
        offered.push_back(byte);
        if (offered.size() == 2) return taken;
        ++taken;
      }
      return taken;
    }
    std::vector<std::uint8_t> offered;
  } ring;
  const std::array<std::uint8_t, 6> packet{0xA3, 6, 'a', 'b', 'c', 'd'};
  EXPECT_EQ(probe::PushReply(ring, packet, 6), 1);
  EXPECT_EQ(ring.offered, (std::vector<std::uint8_t>{'a', 'b', 'c', 'd'}));
}

}  // namespace

namespace {

// The pump takes the ring's bytes a run at a time: runs stop at the end of the
// storage and go on from its start, in order, with nothing lost or repeated.
TEST(ReceiveRingRuns, RunsAcrossTheWrapKeepTheOrder) {
  auto ring = NewRing();
  // Move both indices to just before the end of the storage.
  constexpr std::int32_t kBeforeEnd = ReceiveRing::kCapacity - 5;
  for (std::int32_t i = 0; i < kBeforeEnd; ++i) ASSERT_TRUE(ring->Push(0));
  ring->Consume(ring->Readable().size());
  EXPECT_TRUE(ring->Readable().empty());

  for (std::uint8_t i = 0; i < 12; ++i) ASSERT_TRUE(ring->Push(i));
  std::vector<std::uint8_t> taken;
  std::vector<std::size_t> runs;
  for (auto run = ring->Readable(); !run.empty(); run = ring->Readable()) {
    runs.push_back(run.size());
    // Part of a run first, as a port with little room takes it.
    const std::size_t part = std::min<std::size_t>(run.size(), 3);
    taken.insert(taken.end(), run.begin(), run.begin() + static_cast<std::ptrdiff_t>(part));
    ring->Consume(part);
  }
  EXPECT_EQ(taken, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(runs, (std::vector<std::size_t>{5, 2, 7, 4, 1})) << "a run never wraps";
  std::uint8_t byte = 0;
  EXPECT_FALSE(ring->Pop(byte));
  ASSERT_TRUE(ring->Push(42));
  ASSERT_TRUE(ring->Pop(byte));
  EXPECT_EQ(byte, 42);
}

}  // namespace

namespace {

// Bytes pushed one at a time and read by the consumer, then the ring filled
// almost to the brim across the end of the storage: a run pushed then may
// take only the few slots that are really free, never slots of bytes the
// consumer has not read yet.
TEST(ReceiveRingRuns, ARunAfterSinglePushesTakesOnlyTheRoomThereIs) {
  auto ring = NewRing();
  std::uint8_t next = 0;
  std::uint8_t byte = 0;
  constexpr std::int32_t kRead = 2'000'000;
  for (std::int32_t i = 0; i < kRead; ++i) ASSERT_TRUE(ring->Push(next++));
  for (std::int32_t i = 0; i < kRead; ++i) ASSERT_TRUE(ring->Pop(byte));
  constexpr std::int32_t kFree = 5;
  const std::uint8_t firstUnread = next;
  for (std::int32_t i = 0; i < ReceiveRing::kCapacity - 1 - kFree; ++i) {
    ASSERT_TRUE(ring->Push(next++));
  }

  const std::vector<std::uint8_t> run(10, 0xEE);
  EXPECT_EQ(ring->PushSome(run), static_cast<std::size_t>(kFree));
  // Every byte the consumer had not read is still there, in order.
  std::uint8_t expected = firstUnread;
  for (std::int32_t i = 0; i < ReceiveRing::kCapacity - 1 - kFree; ++i) {
    ASSERT_TRUE(ring->Pop(byte)) << i;
    ASSERT_EQ(byte, expected++) << i;
  }
  for (std::int32_t i = 0; i < kFree; ++i) {
    ASSERT_TRUE(ring->Pop(byte));
    EXPECT_EQ(byte, 0xEE);
  }
  EXPECT_FALSE(ring->Pop(byte));
}

}  // namespace
