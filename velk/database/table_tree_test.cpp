// The commit's checksum pass over the pages of a transaction: a branch copied from a damaged stored one may name a
// page of this transaction as its child, even one above it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velk/database/table_tree.h"
#include "velk/page_store/in_memory_backend.h"
#include "velk/tree_store/page_access.h"

namespace velk {
namespace {

using tree_store::MAX_TREE_DEPTH;

std::vector<std::uint8_t> key(std::uint64_t v) {
  std::vector<std::uint8_t> k(8, 0);
  tree_store::write_u64(k, 0, __builtin_bswap64(v));
  return k;
}

// Uncommitted pages only: a spine of branches, each over a leaf and the branch before it (the first over two
// leaves), and a branch whose last child is itself.
TEST(ChecksumUncommitted, StopsAtTheDeepestLevelATreeCanHave) {
  const tree_store::TreeTypes types{8, std::nullopt, tree_store::KeyOrder::Bytes};
  std::shared_ptr<PageManager> manager{
      PageManager::open(std::make_unique<InMemoryBackend>(), PageStoreSettings{}).value().release()};
  auto store = std::make_shared<tree_store::PageManagerStore>(manager);
  const std::vector<std::uint8_t> value{'v'};
  const auto leaf = [&](std::uint64_t k) {
    tree_store::LeafBuilder lb(*store, 1, 8, std::nullopt);
    const auto bytes = key(k);
    lb.push(bytes, value);
    return lb.build().value().number();
  };
  const auto branch = [&](PageNumber left, PageNumber right) {
    tree_store::BranchBuilder bb(*store, 2, 8);
    const auto separator = key(20);
    bb.add_child(left, Checksum{});
    bb.add_key(separator);
    bb.add_child(right, Checksum{});
    return bb.build().value().number();
  };
  const PageNumber low = leaf(10);
  std::vector<PageNumber> spine{branch(low, leaf(50))};
  while (spine.size() <= MAX_TREE_DEPTH) spine.push_back(branch(low, spine.back()));
  const PageNumber loop = branch(low, low);
  tree_store::BranchEditor(store->writable_page(store->get_page(loop, PageHint::None).value()).value().memory_mut())
      .set_child(1, loop, Checksum{});

  const auto summed = [&](PageNumber root) {
    const auto sum = checksum_uncommitted_page(*store, root, types);
    return sum ? std::string("no error") : debug(sum.error());
  };
  // spine[i] has leaves i + 1 levels down.
  EXPECT_EQ(summed(spine[MAX_TREE_DEPTH - 1]), "no error");
  EXPECT_EQ(summed(spine[MAX_TREE_DEPTH]), debug(tree_store::tree_too_deep(spine[0])));
  EXPECT_EQ(summed(loop), debug(tree_store::tree_too_deep(loop)));
  manager->rollback_uncommitted();
}

}  // namespace
}  // namespace velk
