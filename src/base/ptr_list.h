// UXPtrList: a doubly linked list of pointers whose nodes come from blocks (UPlex) and are
// recycled through a free list, so that a busy list allocates only when it grows.
#pragma once

#include <cstddef>

// A chain of raw blocks; each block is one allocation: the link word, then the payload.
struct UPlex {
  UPlex* pNext;

  void* data() { return this + 1; }
  // Allocates a block of count elements of elementSize bytes and puts it at the head of the chain.
  static UPlex* Create(UPlex*& head, size_t count, size_t elementSize);
  // Frees this block and every block behind it.
  void FreeDataChain();
};

class UXPtrList {
 public:
  struct Node {
    Node* pNext;
    Node* pPrev;
    void* data;
  };
  typedef Node* POSITION;

  explicit UXPtrList(int blockSize = 10);
  ~UXPtrList();

  UXPtrList(const UXPtrList&) = delete;
  UXPtrList& operator=(const UXPtrList&) = delete;

  int GetCount() const { return m_count; }
  bool IsEmpty() const { return m_count == 0; }

  void* GetHead() const { return m_head ? m_head->data : nullptr; }
  void* GetTail() const { return m_tail ? m_tail->data : nullptr; }
  POSITION GetHeadPosition() const { return m_head; }
  // Returns the pointer at pos and moves pos to the next node (null after the tail).
  void* GetNext(POSITION& pos) const {
    Node* n = pos;
    pos = n->pNext;
    return n->data;
  }

  POSITION AddTail(void* p);
  // Replaces the pointer at pos.
  void SetAt(POSITION pos, void* p) { pos->data = p; }
  // Removes the head node and returns its pointer (null on an empty list).
  void* RemoveHead();
  // Drops every node and frees the node blocks.
  void RemoveAll();

 private:
  Node* NewNode(Node* prev, Node* next);
  void FreeNode(Node* node);

  Node* m_head;
  Node* m_tail;
  int m_count;
  Node* m_free;
  UPlex* m_blocks;
  int m_blockSize;
};
