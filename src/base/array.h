// UArray: a growable array of elements constructed in place; instances hold bytes, plain
// pointers, reference-counted pointers (one reference per slot), strings and records.
#pragma once

#include <cstdlib>
#include <new>
#include <utility>

#include "base/auto_ref.h"
#include "platform/types.h"

template <class T>
class UArray {
 public:
  UArray() : m_data(nullptr), m_size(0), m_capacity(0), m_growBy(0) {}
  ~UArray() { SetSize(0, -1); }

  UArray(const UArray&) = delete;
  UArray& operator=(const UArray&) = delete;

  // Resizes to newSize elements: new elements are value-initialised (zero, empty), dropped
  // ones destroyed (released). The block never shrinks except to nothing at size 0.
  // growBy -1 keeps the stored step; 0 chooses size/8 within 4..1024.
  void SetSize(int newSize, int growBy = -1) {
    if (growBy != -1) m_growBy = growBy;
    if (newSize < 0) newSize = 0;
    if (newSize == 0) {
      destroy(0, m_size);
      std::free(m_data);
      m_data = nullptr;
      m_size = m_capacity = 0;
    } else if (!m_data) {
      m_data = allocate(newSize);
      construct(m_data, 0, newSize);
      m_size = m_capacity = newSize;
    } else if (newSize <= m_capacity) {
      if (newSize > m_size)
        construct(m_data, m_size, newSize);
      else
        destroy(newSize, m_size);
      m_size = newSize;
    } else {
      int step = m_growBy;
      if (step == 0) {
        step = m_size / 8;
        step = step < 4 ? 4 : (step > 1024 ? 1024 : step);
      }
      const int capacity = m_capacity + step > newSize ? m_capacity + step : newSize;
      T* data = allocate(capacity);
      for (int i = 0; i < m_size; ++i) {
        new (&data[i]) T(std::move(m_data[i]));
        m_data[i].~T();
      }
      construct(data, m_size, newSize);
      std::free(m_data);
      m_data = data;
      m_size = newSize;
      m_capacity = capacity;
    }
  }

  // Appends element; returns its index.
  int Add(const T& element) {
    T copy(element);  // element may live in this array's block, which SetSize can move
    const int index = m_size;
    SetSize(m_size + 1, -1);
    m_data[index] = std::move(copy);
    return index;
  }

  void RemoveAll() { SetSize(0, -1); }

  int GetSize() const { return m_size; }
  int GetCapacity() const { return m_capacity; }
  T* GetData() { return m_data; }
  const T* GetData() const { return m_data; }
  T& operator[](int index) { return m_data[index]; }
  const T& operator[](int index) const { return m_data[index]; }

 private:
  static T* allocate(int count) {
    void* block = std::malloc(sizeof(T) * static_cast<size_t>(count));
    if (!block) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  static void construct(T* data, int from, int to) {
    for (int i = from; i < to; ++i) new (&data[i]) T();
  }
  void destroy(int from, int to) {
    for (int i = from; i < to; ++i) m_data[i].~T();
  }

  T* m_data;
  int m_size;      // elements in use
  int m_capacity;  // elements allocated
  int m_growBy;    // 0 = automatic
};

typedef UArray<BYTE> UByteArray;
typedef UArray<void*> UPtrArray;
template <class T>
using UAutoRefArray = UArray<UAutoRefPtr<T>>;
