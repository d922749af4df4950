// Intrusive reference counting: IAutoRef is the count a shared object derives from,
// UAutoRefPtr the pointer that owns one reference of it.
#pragma once

#include <utility>

#include "platform/interlocked.h"
#include "platform/types.h"

namespace autoref_detail {
// Kept out of the templates so that every instance shares one copy of the log and throw code.
void logReleaseNotPositive(LONG count);
void logReleaseNegative(LONG count);
void logDestroyedWithReferences(LONG count);
[[noreturn]] void throwNullPointer(const WCHAR* label);
[[noreturn]] void throwNullOperand(const WCHAR* label);
}  // namespace autoref_detail

template <class T>
class IAutoRef {
 public:
  IAutoRef() : m_count(0) {}
  // A copy is a new object: its holders are its own, so its count starts at 0 too.
  IAutoRef(const IAutoRef&) : m_count(0) {}
  IAutoRef& operator=(const IAutoRef&) { return *this; }

  virtual ~IAutoRef() {
    const LONG count = getRefCount();
    if (count != 0) autoref_detail::logDestroyedWithReferences(count);
  }

  void addRef() { InterlockedIncrement(&m_count); }

  // Returns the count after the release, or -1 when there was no reference to release.
  LONG release() {
    const LONG before = getRefCount();
    if (before < 1) {
      autoref_detail::logReleaseNotPositive(before);
      return -1;
    }
    LONG after = InterlockedDecrement(&m_count);
    if (after == 0) {
      delete this;
    } else if (after < 0) {
      autoref_detail::logReleaseNegative(after);
    }
    return after;
  }

  // Read atomically, as other threads may change the count at the same time.
  LONG getRefCount() const { return __atomic_load_n(&m_count, __ATOMIC_SEQ_CST); }

 protected:
  volatile LONG m_count;
};

// Holds one reference of a reference-counted object (any class with addRef and release).
template <class T>
class UAutoRefPtr {
 public:
  UAutoRefPtr() : m_p(nullptr) {}
  UAutoRefPtr(T* p) : m_p(p) {  // NOLINT: implicit on purpose, as raw pointers are handed over everywhere
    if (m_p) m_p->addRef();
  }
  UAutoRefPtr(const UAutoRefPtr& other) : m_p(other.m_p) {
    if (m_p) m_p->addRef();
  }
  template <class U>
  UAutoRefPtr(const UAutoRefPtr<U>& other) : m_p(other.get()) {  // NOLINT: derived to base
    if (m_p) m_p->addRef();
  }
  UAutoRefPtr(UAutoRefPtr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }

  ~UAutoRefPtr() { reset(); }

  UAutoRefPtr& operator=(const UAutoRefPtr& other) { return assign(other.m_p); }
  UAutoRefPtr& operator=(T* p) { return assign(p); }
  template <class U>
  UAutoRefPtr& operator=(const UAutoRefPtr<U>& other) {
    return assign(other.get());
  }
  UAutoRefPtr& operator=(UAutoRefPtr&& other) noexcept {
    if (this != &other) {
      T* old = m_p;
      m_p = other.m_p;
      other.m_p = nullptr;
      if (old) old->release();
    }
    return *this;
  }

  T* operator->() const {
    if (!m_p) autoref_detail::throwNullPointer(u"UAutoRefPtr::operator->()");
    return m_p;
  }
  T& operator*() const {
    if (!m_p) autoref_detail::throwNullPointer(u"UAutoRefPtr::operator*()");
    return *m_p;
  }
  T* getObject() const {
    if (!m_p) autoref_detail::throwNullPointer(u"UAutoRefPtr::getObject()");
    return m_p;
  }

  // The raw pointer without the empty check, for tests of emptiness and hand-overs.
  T* get() const { return m_p; }
  bool isNull() const { return m_p == nullptr; }
  explicit operator bool() const { return m_p != nullptr; }

  // Releases the held reference (if any) and leaves the pointer empty.
  void reset() {
    T* old = m_p;
    m_p = nullptr;
    if (old) old->release();
  }

  // Accumulates the other object into the held one through the object's own operator+=.
  UAutoRefPtr& operator+=(const UAutoRefPtr& rhs) {
    if (!m_p) autoref_detail::throwNullPointer(u"UAutoRefPtr::operator+=()");
    if (!rhs.m_p) autoref_detail::throwNullOperand(u"UAutoRefPtr::operator+=()");
    *m_p += *rhs.m_p;
    return *this;
  }
  UAutoRefPtr& operator-=(const UAutoRefPtr& rhs) {
    if (!m_p) autoref_detail::throwNullPointer(u"UAutoRefPtr::operator-=()");
    if (!rhs.m_p) autoref_detail::throwNullOperand(u"UAutoRefPtr::operator-=()");
    *m_p -= *rhs.m_p;
    return *this;
  }

  bool operator==(const UAutoRefPtr& o) const { return m_p == o.m_p; }
  bool operator!=(const UAutoRefPtr& o) const { return m_p != o.m_p; }

 private:
  // The new object is referenced before the old one is released: the old one may be all that
  // keeps the new one alive (p = p->next).
  UAutoRefPtr& assign(T* p) {
    if (p == m_p) return *this;
    if (p) p->addRef();
    T* old = m_p;
    m_p = p;
    if (old) old->release();
    return *this;
  }

  T* m_p;
};
