/*
 * Drives a BorrowFlag through its guards and checks that each borrow is returned exactly once,
 * then that conflicting borrows stop the process. Guards only adopt a borrow, so every adopt here
 * follows its own acquire on the same flag. A last test covers type identity and names.
 */
#include "base/borrow.h"

#include <utility>

#include <gtest/gtest.h>

#include "base/type_id.h"

namespace naming {
// Sits in a named namespace so that its qualified name is a fixed string the test can compare.
struct Named {};
}  // namespace naming

namespace {

struct Cell {
  int value = 0;
};

TEST(Borrow, GuardsGiveTheirBorrowBackOnceWhenMovedAndEnded) {
  base::BorrowFlag flag;
  Cell cell{7};
  {
    flag.acquire_shared();
    base::Ref<Cell> first = base::Ref<Cell>::adopt(&cell, flag);
    base::Ref<Cell> moved = std::move(first);
    flag.acquire_shared();
    base::Ref<Cell> second = base::Ref<Cell>::adopt(&cell, flag);
    // The count goes from 2 to 1 here; the moved-from guards hold no flag, so the scope's end
    // releases once more, to 0.
    second = std::move(moved);  // gives the second borrow back, keeps the first
    EXPECT_EQ(second->value, 7);
    EXPECT_FALSE(flag.try_acquire_exclusive());
  }
  EXPECT_FALSE(flag.borrowed());
  {
    flag.acquire_exclusive();
    base::RefMut<Cell> writer = base::RefMut<Cell>::adopt(&cell, flag);
    base::RefMut<Cell> moved = std::move(writer);
    moved->value = 8;
    EXPECT_FALSE(flag.try_acquire_exclusive());
  }
  EXPECT_FALSE(flag.borrowed());
  EXPECT_EQ(cell.value, 8);
}

TEST(BorrowDeathTest, ConflictsStop) {
  struct Case {
    const char* name;
    void (*hold)(base::BorrowFlag&);
    void (*take)(base::BorrowFlag&);
    const char* message;
  };
  const Case cases[] = {
      {"shared while exclusive", [](base::BorrowFlag& f) { f.acquire_exclusive(); },
       [](base::BorrowFlag& f) { f.acquire_shared(); },
       "Attempted to immutably borrow cell while it was mutably borrowed\\."},
      {"exclusive while shared", [](base::BorrowFlag& f) { f.acquire_shared(); },
       [](base::BorrowFlag& f) { f.acquire_exclusive(); },
       "Attempted to mutably borrow cell while other borrows already existed\\."},
      {"exclusive twice", [](base::BorrowFlag& f) { f.acquire_exclusive(); },
       [](base::BorrowFlag& f) { f.acquire_exclusive(); },
       "Attempted to mutably borrow cell while other borrows already existed\\."},
      {"shared beyond the limit",
       [](base::BorrowFlag& f) {
         // Leaves the count at 65534, the last value allowed; the next acquire reads that as its
         // previous count and stops.
         for (int i = 0; i < base::BorrowFlag::max_shared; ++i) f.acquire_shared();
       },
       [](base::BorrowFlag& f) { f.acquire_shared(); },
       "Attempted to immutably borrow cell while it was mutably borrowed\\."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::BorrowFlag flag;
    c.hold(flag);
    // The hold runs before this, in the parent, so a stop there cannot pass for the expected
    // death.
    EXPECT_DEATH(c.take(flag), c.message);
  }
}

TEST(TypeId, OneIdentityPerTypeWithItsName) {
  EXPECT_EQ(base::type_id<const naming::Named&>(), base::TypeId::of<naming::Named>());
  EXPECT_NE(base::type_id<naming::Named>(), base::type_id<Cell>());
  EXPECT_EQ(base::type_id<naming::Named>().name(), "naming::Named");
  EXPECT_FALSE(base::TypeId());
  EXPECT_EQ(base::TypeId(nullptr), base::TypeId());
}

}  // namespace
