/*
 * Checks the per-aircraft record table, the open-addressing hash and the address-to-time map that
 * the decoder keys by 32-bit address. The table tests drive its built-in cursor: rewind() puts it
 * on the lowest address, current() returns the record there or null past the end, and advance()
 * steps on, erasing the record it leaves when passed true. The hash is run against a std::map as
 * the model of correct behaviour. The map test pins which entries an age limit removes.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "decoder/address_hash.h"
#include "decoder/aircraft.h"

namespace zf {
namespace {

// Moves the table's own cursor to the end, so a sweep in progress is lost; the tests call rewind()
// again before they sweep by hand.
std::vector<uint32_t> walk(AircraftTable& t) {
  std::vector<uint32_t> out;
  t.rewind();
  while (AircraftState* a = t.current()) {
    out.push_back(a->address);
    t.advance(false);
  }
  return out;
}

TEST(AircraftTable, NewRecordsAreZeroFilledWithTheirAddress) {
  AircraftTable t;
  AircraftState* a = t.findOrCreate(0x4840D6);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->address, 0x4840D6u);
  EXPECT_EQ(a->seenFlags, 0u);
  EXPECT_EQ(a->latitude, 0.0);
  EXPECT_STREQ(a->callsign, "");
  a->altitude = 1200;
  EXPECT_EQ(t.findOrCreate(0x4840D6), a);
  EXPECT_EQ(t.find(0x4840D6)->altitude, 1200);
  EXPECT_EQ(t.find(0x4840D7), nullptr);
  EXPECT_EQ(t.count(), 1u);
}

TEST(AircraftTable, ErasedSlotsComeBackZeroFilled) {
  // With room for two, address 3 is refused until the sweep erases address 1. The altitude of 5
  // left by address 1 must not show in the new record.
  AircraftTable t(2);
  t.findOrCreate(1)->altitude = 5;
  t.findOrCreate(2);
  EXPECT_EQ(t.findOrCreate(3), nullptr);
  t.rewind();
  t.advance(true);  // erases 1
  AircraftState* c = t.findOrCreate(3);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->altitude, 0);
  EXPECT_EQ(t.find(1), nullptr);
}

TEST(AircraftTable, SweepWalksInAscendingAddressOrder) {
  AircraftTable t;
  // Inserted out of order. 0x80000001 must come last, which a signed comparison would get wrong.
  for (uint32_t a : {0x80000001u, 0x00ABCDEFu, 0x00000001u, 0x20ABCDEFu, 0x00ABCDEEu}) t.findOrCreate(a);
  EXPECT_EQ(walk(t), (std::vector<uint32_t>{0x1, 0xABCDEE, 0xABCDEF, 0x20ABCDEF, 0x80000001}));
  // Erase every second one while walking.
  t.rewind();
  // Of the five records the first, third and fifth go (0x1, 0xABCDEF, 0x80000001), so erasing must
  // neither skip nor repeat a neighbour.
  bool erase = true;
  while (t.current()) {
    t.advance(erase);
    erase = !erase;
  }
  EXPECT_EQ(walk(t), (std::vector<uint32_t>{0xABCDEE, 0x20ABCDEF}));
  EXPECT_EQ(t.count(), 2u);
  std::vector<uint32_t> visited;
  t.forEach([&](const AircraftState& a) {
    visited.push_back(a.address);
    return true;
  });
  EXPECT_EQ(visited, (std::vector<uint32_t>{0xABCDEE, 0x20ABCDEF}));
}

TEST(AircraftTable, CreationDuringASweepKeepsTheCursor) {
  // New addresses well before, right before and after the current record.
  for (uint32_t added : {5u, 15u, 25u}) {
    AircraftTable t;
    t.findOrCreate(10);
    t.findOrCreate(20);
    t.rewind();
    t.advance(false);
    ASSERT_EQ(t.current()->address, 20u);
    t.findOrCreate(added);
    EXPECT_EQ(t.current()->address, 20u) << added;
  }
  // A cursor past the end stays there.
  AircraftTable t;
  t.findOrCreate(10);
  t.rewind();
  t.advance(false);
  t.findOrCreate(30);
  EXPECT_EQ(t.current(), nullptr);
}

TEST(AircraftTable, FillsToCapacityAndClears) {
  AircraftTable t;
  for (uint32_t i = 0; i < AircraftTable::kCapacity; ++i) ASSERT_NE(t.findOrCreate(0x100000 + i * 7), nullptr);
  EXPECT_TRUE(t.full());
  EXPECT_EQ(t.findOrCreate(0xFFFFFF), nullptr);
  EXPECT_NE(t.findOrCreate(0x100000), nullptr);  // existing ones still found
  t.clear();
  EXPECT_EQ(t.count(), 0u);
  EXPECT_EQ(t.find(0x100000), nullptr);
  EXPECT_NE(t.findOrCreate(0xFFFFFF), nullptr);
}

// At the default half load and at the fuller loads a table of large values
// may ask for, where the clusters that deletion must shift back are long.
TEST(AddressHash, BehavesLikeAMapUnderRandomInsertsAndErases) {
  for (unsigned load : {50u, 75u, 90u}) {
    SCOPED_TRACE(load);
    AddressHash<uint32_t> h(16, load);
    std::map<uint32_t, uint32_t> model;
    std::mt19937 rng(1090);
    for (int i = 0; i < 200000; ++i) {
      // Keys are multiples of 0x1001 from 5000 choices, so inserts often hit a key already present
      // and erases often hit a missing one. Two operations in three insert, which keeps the hash
      // growing past its initial size.
      const uint32_t key = rng() % 5000 * 0x1001;  // clustered keys
      switch (rng() % 3) {
        case 0:
        case 1:
          h.insertOrAssign(key, static_cast<uint32_t>(i));
          model[key] = static_cast<uint32_t>(i);
          break;
        default:
          EXPECT_EQ(h.erase(key), model.erase(key) == 1);
      }
      if (i % 997 == 0) {
        ASSERT_EQ(h.size(), model.size());
        for (const auto& [k, v] : model) {
          const uint32_t* got = h.find(k);
          ASSERT_NE(got, nullptr);
          ASSERT_EQ(*got, v);
        }
      }
    }
    // 0x1001 is odd, so the even keys are the even multiples: about half the entries go in one
    // pass.
    h.eraseIf([](uint32_t k, uint32_t) { return k % 2 == 0; });
    for (auto it = model.begin(); it != model.end();) it = it->first % 2 == 0 ? model.erase(it) : ++it;
    EXPECT_EQ(h.size(), model.size());
    for (const auto& [k, v] : model) EXPECT_NE(h.find(k), nullptr);
  }
}

TEST(AddressMap, ErasesEntriesOlderThanTheLimit) {
  AddressMap m;
  // Aged 220 s at time 1220, over the limit of 120, so this is the one entry removed.
  m.insert(1, {1000, 1});
  m.insert(2, {1100, 3});
  m.insert(3, {1300, 1});  // after "now": a clock stepped back, kept
  m.eraseOlderThan(1220, 120);  // entry 2 is exactly 120 s old: kept
  EXPECT_EQ(m.find(1), nullptr);
  EXPECT_NE(m.find(2), nullptr);
  EXPECT_NE(m.find(3), nullptr);
  EXPECT_EQ(m.count(), 2u);
}

}  // namespace
}  // namespace zf
