#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <string>

#include "runtime/ring_buffer.h"

namespace {

std::string seq(size_t n, char first = 'a') {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(char(first + i % 26));
  return s;
}

std::string drain(RingBuffer& rb) {
  std::string out(rb.getValidLen(), '\0');
  if (!out.empty()) {
    EXPECT_EQ(rb.readRingbuffer(&out[0], out.size()), ssize_t(out.size()));
  }
  return out;
}

}  // namespace

TEST(RingBuffer, FillsExactlyThenGrowsGeometrically) {
  RingBuffer rb;
  ASSERT_TRUE(rb.initRingbuffer());
  EXPECT_EQ(rb.writeRingbuffer(seq(32).data(), 32), 0);
  EXPECT_EQ(rb.capacity(), 32u);
  EXPECT_EQ(rb.writeRingbuffer("!", 1), 33);
  EXPECT_EQ(rb.capacity(), 64u);  // doubled, not grown by one byte
  EXPECT_EQ(rb.writeRingbuffer("?", 1), 0);
  EXPECT_EQ(drain(rb), seq(32) + "!?");

  RingBuffer big;
  ASSERT_TRUE(big.initRingbuffer());
  EXPECT_EQ(big.writeRingbuffer(seq(80).data(), 80), 80);
  EXPECT_EQ(big.capacity(), 80u);  // more than double: the size needed
  EXPECT_EQ(big.writeRingbuffer("x", 0), 0);
  EXPECT_EQ(drain(big), seq(80));
}

// A backlog trickled in small writes is copied a logarithmic number of times, not once per write.
TEST(RingBuffer, TrickledBacklogGrowsRarely) {
  RingBuffer rb;
  ASSERT_TRUE(rb.initRingbuffer());
  const std::string piece = seq(100);
  int growths = 0;
  for (int i = 0; i < 20000; ++i) {
    const ssize_t r = rb.writeRingbuffer(piece.data(), piece.size());
    ASSERT_GE(r, 0);
    if (r > 0) ++growths;
  }
  EXPECT_LE(growths, 20);
  EXPECT_EQ(rb.getValidLen(), 2000000u);
  EXPECT_LE(rb.capacity(), 2u * 2000000u);
}

TEST(RingBuffer, WrapPeekAndSkip) {
  RingBuffer rb;
  ASSERT_TRUE(rb.initRingbuffer());
  ASSERT_EQ(rb.writeRingbuffer(seq(15).data(), 15), 0);
  ASSERT_TRUE(rb.erase(5));  // read position 5 bytes in, 10 stored
  const std::string more = seq(22, 'A');
  EXPECT_EQ(rb.writeRingbuffer(more.data(), 22), 0);  // 17 to the end, 5 at the start
  EXPECT_EQ(rb.capacity(), 32u);
  EXPECT_EQ(rb.getValidLen(), 32u);

  // Peeks across the wrap point, at an offset, consume nothing.
  const std::string all = (seq(15) + more).substr(5);
  char peek[8];
  EXPECT_TRUE(rb.readData(peek, 8, 24));
  EXPECT_EQ(std::string(peek, 8), all.substr(24, 8));
  std::string s = "pre";
  EXPECT_TRUE(rb.readData(s, 8, 24));
  EXPECT_EQ(s, "pre" + all.substr(24, 8));
  EXPECT_FALSE(rb.readData(peek, 8, 25));
  EXPECT_FALSE(rb.readData(peek, size_t(-1), 2));  // huge sizes do not wrap the bound check
  EXPECT_EQ(rb.getValidLen(), 32u);

  // A read that ends exactly at the block end goes on at the block start.
  char tmp[27];
  EXPECT_EQ(rb.readRingbuffer(tmp, 27), 27);
  EXPECT_EQ(std::string(tmp, 27), all.substr(0, 27));
  std::string rest;
  EXPECT_TRUE(rb.readData(rest, 5, 0));
  EXPECT_EQ(rest, all.substr(27));
  EXPECT_FALSE(rb.erase(6));
  EXPECT_EQ(rb.getValidLen(), 5u);
  EXPECT_TRUE(rb.erase(5));
  EXPECT_FALSE(rb.hasData());
  EXPECT_TRUE(rb.hasData(0));
}

TEST(RingBuffer, RefusalsChangeNothing) {
  RingBuffer never;
  EXPECT_EQ(never.writeRingbuffer("abc", 3), -1);  // no block and no growth needed
  char d[64];
  EXPECT_EQ(never.readRingbuffer(d, 1), -1);
  EXPECT_EQ(never.writeRingbuffer(seq(40).data(), 40), 40);  // a growing write still works
  EXPECT_EQ(drain(never), seq(40));

  RingBuffer rb;
  ASSERT_TRUE(rb.initRingbuffer());
  EXPECT_EQ(rb.readRingbuffer(d, 5), 0);  // empty
  ASSERT_EQ(rb.writeRingbuffer("abc", 3), 0);
  EXPECT_EQ(rb.readRingbuffer(d, 5), -1);  // short: nothing consumed
  EXPECT_EQ(rb.getValidLen(), 3u);
  // A write that cannot be stored is reported and loses nothing already held.
  EXPECT_EQ(rb.writeRingbuffer("x", SIZE_MAX / 2), -1);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(rb.writeRingbuffer("x", size_t(1) << 46), -1);  // the allocation itself fails
#endif
  EXPECT_EQ(rb.getValidLen(), 3u);
  EXPECT_EQ(rb.capacity(), 32u);
  EXPECT_EQ(drain(rb), "abc");

  // Released: nothing stored any more, and init brings back a block of the grown size.
  RingBuffer grown;
  ASSERT_EQ(grown.writeRingbuffer(seq(100).data(), 100), 100);
  ASSERT_EQ(grown.capacity(), 100u);
  grown.releaseRingbuffer();
  EXPECT_FALSE(grown.hasData());
  EXPECT_FALSE(grown.readData(d, 1, 0));
  EXPECT_TRUE(grown.initRingbuffer());
  EXPECT_EQ(grown.capacity(), 100u);
  EXPECT_EQ(grown.writeRingbuffer(seq(100).data(), 100), 0);
  EXPECT_TRUE(grown.initRingbuffer());  // empties, keeps the block
  EXPECT_EQ(grown.getValidLen(), 0u);
  EXPECT_EQ(grown.capacity(), 100u);
}

// A burst grows the block; once everything is read it goes back to the initial capacity, and the
// buffer works on as before. While bytes are stored nothing changes.
TEST(RingBuffer, ShrinksOnlyWhenEmpty) {
  RingBuffer rb;
  ASSERT_TRUE(rb.initRingbuffer());
  rb.shrink_when_empty();  // not grown: nothing to give back
  EXPECT_EQ(rb.capacity(), RingBuffer::kInitialCapacity);
  ASSERT_EQ(rb.writeRingbuffer(seq(3000).data(), 3000), 3000);
  rb.shrink_when_empty();
  EXPECT_EQ(rb.capacity(), 3000u);
  EXPECT_EQ(rb.getValidLen(), 3000u);
  EXPECT_EQ(drain(rb), seq(3000));
  rb.shrink_when_empty();
  EXPECT_EQ(rb.capacity(), RingBuffer::kInitialCapacity);
  EXPECT_FALSE(rb.hasData());
  ASSERT_EQ(rb.writeRingbuffer("abcdefgh", 8), 0);  // fits the small block
  ASSERT_EQ(rb.writeRingbuffer(seq(100).data(), 100), 108);
  EXPECT_EQ(drain(rb), "abcdefgh" + seq(100));
}

// Random writes, reads, peeks and skips against a plain deque: catches any slip at the wrap point.
TEST(RingBuffer, MatchesAModelUnderRandomUse) {
  std::mt19937 rng(42);
  RingBuffer rb;
  ASSERT_TRUE(rb.initRingbuffer());
  std::deque<char> model;
  char next = 0;
  for (int step = 0; step < 20000; ++step) {
    size_t n = rng() % 48;
    switch (rng() % 4) {
      case 0: {
        std::string in;
        for (size_t i = 0; i < n; ++i) in.push_back(next++);
        size_t cap = rb.capacity();
        ssize_t r = rb.writeRingbuffer(in.data(), n);
        bool grows = model.size() + n > cap;
        ASSERT_EQ(r, grows ? ssize_t(model.size() + n) : 0);
        model.insert(model.end(), in.begin(), in.end());
        break;
      }
      case 1: {
        std::string out(n, '\0');
        ssize_t r = rb.readRingbuffer(&out[0], n);
        if (model.empty()) {
          ASSERT_EQ(r, 0);
        } else if (n > model.size()) {
          ASSERT_EQ(r, -1);
        } else {
          ASSERT_EQ(r, ssize_t(n));
          ASSERT_EQ(out, std::string(model.begin(), model.begin() + n));
          model.erase(model.begin(), model.begin() + n);
        }
        break;
      }
      case 2: {
        size_t off = rng() % 8;
        std::string out(n, '\0');
        bool ok = rb.readData(&out[0], n, off);
        ASSERT_EQ(ok, off + n <= model.size());
        if (ok) {
          ASSERT_EQ(out, std::string(model.begin() + off, model.begin() + off + n));
        }
        break;
      }
      default:
        if (rb.erase(n)) {
          model.erase(model.begin(), model.begin() + n);
        } else {
          ASSERT_GT(n, model.size());
        }
    }
    ASSERT_EQ(rb.getValidLen(), model.size());
    std::string stored;
    ASSERT_TRUE(rb.readData(stored, model.size(), 0));
    ASSERT_EQ(stored, std::string(model.begin(), model.end()));
  }
}

// Reads put in place (write_room, then commit_room of what came, often less than the room) mixed
// with copied writes and consuming reads, against a plain deque: the stored bytes survive every
// move to the block's start and every new block, and the room is always one free run.
TEST(RingBuffer, InPlaceWritesMatchAModel) {
  std::mt19937 rng(7);
  RingBuffer rb;
  std::deque<char> model;
  char next = 0;
  for (int step = 0; step < 20000; ++step) {
    const size_t n = 1 + rng() % 64;
    switch (rng() % 3) {
      case 0: {
        size_t room = 0;
        char* at = rb.write_room(n, &room);
        ASSERT_NE(at, nullptr);
        ASSERT_GE(room, n);
        ASSERT_LE(rb.getValidLen() + room, rb.capacity());
        const size_t came = rng() % (n + 1);
        for (size_t i = 0; i < came; ++i) {
          at[i] = next;
          model.push_back(next++);
        }
        ASSERT_TRUE(rb.commit_room(at, came));
        break;
      }
      case 1: {
        std::string in;
        for (size_t i = 0; i < n % 16; ++i) in.push_back(next++);
        ASSERT_GE(rb.writeRingbuffer(in.data(), in.size()), 0);
        model.insert(model.end(), in.begin(), in.end());
        break;
      }
      default: {
        const size_t take = std::min(model.size(), n);
        std::string out(take, '\0');
        if (take > 0) {
          ASSERT_EQ(rb.readRingbuffer(&out[0], take), ssize_t(take));
        }
        ASSERT_EQ(out, std::string(model.begin(), model.begin() + take));
        model.erase(model.begin(), model.begin() + take);
      }
    }
    ASSERT_EQ(rb.getValidLen(), model.size());
    std::string stored;
    ASSERT_TRUE(rb.readData(stored, model.size(), 0));
    ASSERT_EQ(stored, std::string(model.begin(), model.end()));
  }
}

// Bytes that are not in the room given last, or more than it, are refused and change nothing:
// the caller then writes them as a copy.
TEST(RingBuffer, CommitsOnlyTheRoomGiven) {
  RingBuffer rb;
  char other[8] = {};
  EXPECT_FALSE(rb.commit_room(other, 1));  // no block yet
  size_t room = 0;
  char* at = rb.write_room(16, &room);
  ASSERT_NE(at, nullptr);
  EXPECT_FALSE(rb.commit_room(other, 1));
  EXPECT_FALSE(rb.commit_room(at + 1, 1));
  EXPECT_FALSE(rb.commit_room(at, room + 1));
  EXPECT_EQ(rb.getValidLen(), 0u);
  std::memcpy(at, "abc", 3);
  EXPECT_TRUE(rb.commit_room(at, 3));
  EXPECT_EQ(drain(rb), "abc");
}
