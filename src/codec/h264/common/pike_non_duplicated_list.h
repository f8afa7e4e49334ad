// A list of non-null pointers kept in one array of nodes, so that appending, taking and removing
// never allocate once the array exists (50 nodes, doubled when full). All nodes form one doubly
// linked chain; the entries hold the chain from the head up to the first free node, in insertion
// order, and every node after them holds null. Not thread-safe: its owner locks around it.
#ifndef CODEC_H264_COMMON_PIKE_NON_DUPLICATED_LIST_H_
#define CODEC_H264_COMMON_PIKE_NON_DUPLICATED_LIST_H_

#include <cstdint>
#include <new>

namespace PikeCommon {

template <typename T>
class CPikeNonDuplicatedList {
 public:
  static constexpr int32_t kInitialCapacity = 50;

  CPikeNonDuplicatedList() = default;
  ~CPikeNonDuplicatedList() { delete[] nodes_; }
  CPikeNonDuplicatedList(const CPikeNonDuplicatedList&) = delete;
  CPikeNonDuplicatedList& operator=(const CPikeNonDuplicatedList&) = delete;

  int32_t size() const { return count_; }
  int32_t capacity() const { return capacity_; }
  bool empty() const { return count_ == 0; }
  T* front() const { return count_ > 0 ? head_->item : nullptr; }
  // Entry `index` in insertion order (walks the chain); null when out of range.
  T* at(int32_t index) const {
    if (index < 0 || index >= count_) return nullptr;
    Node* node = head_;
    while (index-- > 0) node = node->next;
    return node->item;
  }

  // Appends without looking for duplicates; false for null or when memory ran out.
  bool push_back(T* item) {
    if (item == nullptr) return false;
    if (nodes_ == nullptr) {
      nodes_ = NewChain(capacity_);
      if (nodes_ == nullptr) return false;
      head_ = nodes_;
      tail_ = nodes_ + capacity_ - 1;
      first_free_ = nodes_;
    }
    if (first_free_ == nullptr && !grow()) return false;
    first_free_->item = item;
    first_free_ = first_free_->next;
    ++count_;
    return true;
  }

  // Appends unless the item is already listed; false for null, a duplicate or no memory.
  bool AddUnlessPresent(T* item) {
    if (item != nullptr && count_ > 0 && contains(item)) return false;
    return push_back(item);
  }

  T* pop_front() {
    if (count_ == 0) return nullptr;
    Node* taken = head_;
    T* item = taken->item;
    if (taken != tail_) {
      head_ = taken->next;
      head_->prev = nullptr;
      Recycle(taken);
    } else {
      taken->item = nullptr;  // a one-node chain: the node stays where it is
      if (first_free_ == nullptr) first_free_ = taken;
    }
    --count_;
    return item;
  }

  // Removes the first entry holding `item`; nothing when it is absent.
  void remove(T* item) {
    Node* node = Find(item);
    if (node == nullptr) return;
    if (node == tail_) {
      // Only a full list has an entry in the tail, which then becomes the first free node.
      node->item = nullptr;
      if (first_free_ == nullptr) first_free_ = node;
      --count_;
      return;
    }
    if (node == head_) {
      head_ = node->next;
      head_->prev = nullptr;
    } else {
      node->prev->next = node->next;
      node->next->prev = node->prev;
    }
    Recycle(node);
    --count_;
  }

  bool contains(T* item) const { return Find(item) != nullptr; }

 private:
  struct Node {
    T* item = nullptr;
    Node* prev = nullptr;
    Node* next = nullptr;
  };

  static Node* NewChain(int32_t capacity) {
    Node* nodes = new (std::nothrow) Node[capacity];
    if (nodes == nullptr) return nullptr;
    for (int32_t i = 0; i < capacity; ++i) {
      nodes[i].prev = i > 0 ? &nodes[i - 1] : nullptr;
      nodes[i].next = i + 1 < capacity ? &nodes[i + 1] : nullptr;
    }
    return nodes;
  }

  // Doubles the array, keeping the entries in order; the list is unchanged when it fails.
  bool grow() {
    Node* nodes = NewChain(capacity_ * 2);
    if (nodes == nullptr) return false;
    int32_t index = 0;
    for (Node* node = head_; index < count_; node = node->next) nodes[index++].item = node->item;
    delete[] nodes_;
    nodes_ = nodes;
    head_ = nodes;
    tail_ = nodes + capacity_ * 2 - 1;
    first_free_ = nodes + capacity_;
    count_ = capacity_;
    capacity_ *= 2;
    return true;
  }

  // Clears an unlinked node and links it after the tail.
  void Recycle(Node* node) {
    node->item = nullptr;
    node->prev = tail_;
    node->next = nullptr;
    tail_->next = node;
    tail_ = node;
    if (first_free_ == nullptr) first_free_ = node;
  }

  Node* Find(T* item) const {
    int32_t index = 0;
    for (Node* node = head_; index < count_; node = node->next, ++index) {
      if (node->item == item) return node;
    }
    return nullptr;
  }

  int32_t count_ = 0;
  int32_t capacity_ = kInitialCapacity;
  Node* nodes_ = nullptr;
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  Node* first_free_ = nullptr;
};

}  // namespace PikeCommon

#endif  // CODEC_H264_COMMON_PIKE_NON_DUPLICATED_LIST_H_
