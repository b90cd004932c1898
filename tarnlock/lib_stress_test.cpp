// One TarnlockRead shared by threads that miss the same record types at the same moment: every thread must get
// the one cached table of each type, and the answers of the snapshot, while a writer keeps committing.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tarnlock/lib.h"
#include "tarnlock/test_records.h"

namespace tarnlock {
namespace {

using namespace testing;

// Never committed by anybody.
struct Absent {
  static constexpr std::string_view table_name = "Absent";
  static constexpr std::size_t key_width = 16;
  static constexpr std::optional<std::size_t> value_width = 1;
  using Value = std::uint8_t;
  static std::array<std::uint8_t, 1> encode(Value v) { return {v}; }
  static Value decode(std::span<const std::uint8_t> b) { return b[0]; }
};

constexpr int THREADS = 8;
constexpr int ROUNDS = 60;

void commit_round(const std::shared_ptr<velk::Database>& db, int round) {
  TarnlockWrite write = Tarnlock::begin_write(db).value();
  for (std::uint8_t k = 0; k < 16; ++k) {
    ASSERT_TRUE(write.insert<Note>(key12(k), "round " + std::to_string(round)));
    ASSERT_TRUE(write.insert<Flag>(key16(k), static_cast<std::uint8_t>(round)));
  }
  ASSERT_TRUE(std::move(write).commit());
}

TEST(TarnlockReadStress, ThreadsMissingTogetherShareOneTablePerType) {
  auto db = new_database();
  commit_round(db, 0);

  std::atomic<bool> stop_writer{false};
  std::atomic<int> committed{0};
  std::thread writer([&] {
    for (int round = 1; !stop_writer.load(); ++round) {
      commit_round(db, round);
      committed.store(round);
    }
  });

  for (int round = 0; round < ROUNDS; ++round) {
    TarnlockRead read = Tarnlock::begin_read(db);
    // The snapshot's round, read before the threads start: the threads must agree with it.
    const std::uint8_t expected = read.get<Flag>(key16(15)).value().value();
    // Flag was just opened above; Note and Absent are missed by every thread at once.
    std::atomic<int> ready{0};
    std::array<const velk::ReadOnlyTable*, THREADS> notes{}, flags{}, absents{};
    std::array<bool, THREADS> answers_ok{};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < THREADS) std::this_thread::yield();
        // The first call misses in every thread at about the same moment.
        notes[t] = read.table<Note>().value();
        absents[t] = read.table<Absent>().value();
        flags[t] = read.table<Flag>().value();
        bool good = true;
        for (std::uint8_t k = 0; k < 16; ++k) {
          auto note = read.get<Note>(key12(k));
          // The flag holds the round modulo 256.
          good &= note && note.value() && std::stoi(note.value()->substr(6)) % 256 == expected;
          auto flag = read.get<Flag>(key16(k));
          good &= flag && flag.value() == expected;
          auto absent = read.get<Absent>(key16(k));
          good &= absent && !absent.value();
        }
        good &= read.table<Note>().value() == notes[t];
        answers_ok[t] = good;
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < THREADS; ++t) {
      EXPECT_TRUE(answers_ok[t]) << "thread " << t << " in round " << round;
      EXPECT_NE(notes[t], nullptr);
      EXPECT_EQ(notes[t], notes[0]);
      EXPECT_EQ(flags[t], flags[0]);
      EXPECT_EQ(absents[t], nullptr);
    }
  }
  stop_writer.store(true);
  writer.join();
  EXPECT_GT(committed.load(), 0);
}

}  // namespace
}  // namespace tarnlock
