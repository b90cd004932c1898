#pragma once
// The tables a transaction wrapper has opened: at most one per record type, in order of opening, each kept until
// the wrapper ends. Nodes are only ever appended while the list lives, so a table found under a shared lock stays
// valid after the lock is released; the list itself does no locking.

#include <memory>
#include <utility>

#include "tarnlock/record_type.h"

namespace tarnlock {

template <class Table>
class TableList {
 public:
  TableList() = default;
  TableList(TableList&& other) noexcept : head_(std::move(other.head_)), tail_(std::exchange(other.tail_, nullptr)) {}
  TableList& operator=(TableList&& other) noexcept {
    if (this != &other) {
      clear();
      head_ = std::move(other.head_);
      tail_ = std::exchange(other.tail_, nullptr);
    }
    return *this;
  }
  TableList(const TableList&) = delete;
  TableList& operator=(const TableList&) = delete;
  ~TableList() { clear(); }

  Table* find(TypeIdentity identity) const {
    for (Node* node = head_.get(); node != nullptr; node = node->next.get()) {
      if (node->identity == identity) return &node->table;
    }
    return nullptr;
  }

  Table& append(TypeIdentity identity, Table table) {
    auto node = std::make_unique<Node>(Node{std::move(table), identity, nullptr});
    Node* added = node.get();
    (tail_ ? tail_->next : head_) = std::move(node);
    tail_ = added;
    return added->table;
  }

  bool empty() const { return head_ == nullptr; }

  // Ends every table in order of opening (a member-wise destruction would end the chain first).
  void clear() {
    while (head_) {
      std::unique_ptr<Node> next = std::move(head_->next);
      head_.reset();
      head_ = std::move(next);
    }
    tail_ = nullptr;
  }

 private:
  struct Node {
    Table table;
    TypeIdentity identity;
    std::unique_ptr<Node> next;
  };
  std::unique_ptr<Node> head_;
  Node* tail_ = nullptr;
};

}  // namespace tarnlock
