/*
 * Checks that a table list finds entries by record type, keeps their addresses when the list
 * itself is moved, and destroys them in order of opening, using an element that logs its own
 * destruction.
 */
#include "tarnlock/table_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnlock {
namespace {

struct A {};
struct B {};
struct C {};

// Records the order in which tables end.
struct Ended {
  std::vector<std::string>* log;
  std::string name;
  Ended(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
  // The moved-from object is left with a null log, so the temporaries that pass through append end
  // silently and each name is logged once.
  Ended(Ended&& o) noexcept : log(std::exchange(o.log, nullptr)), name(std::move(o.name)) {}
  ~Ended() {
    if (log) log->push_back(name);
  }
};

TEST(TableList, FindsByIdentityAndEndsInOrderOfOpening) {
  std::vector<std::string> ended;
  {
    TableList<Ended> list;
    EXPECT_EQ(list.find(type_identity<A>()), nullptr);
    list.append(type_identity<B>(), Ended(&ended, "B"));
    list.append(type_identity<A>(), Ended(&ended, "A"));
    Ended& c = list.append(type_identity<C>(), Ended(&ended, "C"));
    EXPECT_EQ(list.find(type_identity<C>()), &c);
    EXPECT_EQ(list.find(type_identity<A>())->name, "A");
    TableList<Ended> moved = std::move(list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(moved.find(type_identity<C>()), &c);  // nodes do not move with the list
    EXPECT_TRUE(ended.empty());
  }
  EXPECT_EQ(ended, (std::vector<std::string>{"B", "A", "C"}));
}

}  // namespace
}  // namespace tarnlock
