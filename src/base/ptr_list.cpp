/*
 * Hands out list nodes from malloc'd blocks of m_blockSize nodes, chained through UPlex. Freed
 * nodes go onto a free list for reuse. All blocks are released together, either when the count
 * falls to zero or when RemoveAll runs. AddTail and RemoveHead keep m_head, m_tail and the node
 * links in step.
 */
#include "base/ptr_list.h"

#include <cstdlib>
#include <new>

UPlex* UPlex::Create(UPlex*& head, size_t count, size_t elementSize) {
  // One allocation holds the link word followed by count payload slots, which is why data() points
  // just past the header.
  void* mem = ::malloc(sizeof(UPlex) + count * elementSize);
  if (!mem) throw std::bad_alloc();
  UPlex* p = static_cast<UPlex*>(mem);
  p->pNext = head;
  head = p;
  return p;
}

void UPlex::FreeDataChain() {
  UPlex* p = this;
  while (p) {
    UPlex* next = p->pNext;
    ::free(p);
    p = next;
  }
}

UXPtrList::UXPtrList(int blockSize)
    : m_head(nullptr), m_tail(nullptr), m_count(0), m_free(nullptr), m_blocks(nullptr),
      m_blockSize(blockSize > 0 ? blockSize : 10) {}

UXPtrList::~UXPtrList() { RemoveAll(); }

UXPtrList::Node* UXPtrList::NewNode(Node* prev, Node* next) {
  if (!m_free) {
    UPlex* block = UPlex::Create(m_blocks, static_cast<size_t>(m_blockSize), sizeof(Node));
    Node* nodes = static_cast<Node*>(block->data());
    // Thread the new nodes onto the free list, last first, so they are handed out in order.
    for (int i = m_blockSize - 1; i >= 0; --i) {
      nodes[i].pNext = m_free;
      m_free = &nodes[i];
    }
  }
  Node* node = m_free;
  m_free = m_free->pNext;
  node->pPrev = prev;
  node->pNext = next;
  node->data = nullptr;
  ++m_count;
  return node;
}

void UXPtrList::FreeNode(Node* node) {
  node->pNext = m_free;
  m_free = node;
  --m_count;
  // Once the last node is freed every block is released, so an emptied list holds no memory.
  if (m_count == 0) RemoveAll();
}

UXPtrList::POSITION UXPtrList::AddTail(void* p) {
  Node* node = NewNode(m_tail, nullptr);
  node->data = p;
  if (m_tail)
    m_tail->pNext = node;
  else
    m_head = node;
  m_tail = node;
  return node;
}

void* UXPtrList::RemoveHead() {
  Node* old = m_head;
  if (!old) return nullptr;
  void* data = old->data;
  m_head = old->pNext;
  if (m_head)
    m_head->pPrev = nullptr;
  else
    m_tail = nullptr;
  FreeNode(old);
  return data;
}

void UXPtrList::RemoveAll() {
  m_count = 0;
  m_head = m_tail = nullptr;
  // Resetting m_free is required: the free nodes live inside the blocks freed just below.
  m_free = nullptr;
  if (m_blocks) {
    m_blocks->FreeDataChain();
    m_blocks = nullptr;
  }
}
