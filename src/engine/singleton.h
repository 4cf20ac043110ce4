// At most one T at a time, reachable from anywhere. T derives from
// Singleton<T>; constructing it registers it, destroying it clears it.
// Unguarded: one thread at a time.
#pragma once

namespace Vela3D {

template <typename T>
class Singleton {
 public:
  Singleton(const Singleton&) = delete;
  Singleton& operator=(const Singleton&) = delete;

  // Only while an instance exists.
  static T& GetSingleton() { return *GetSingletonPtr(); }
  // Null when none exists.
  static T* GetSingletonPtr() { return static_cast<T*>(s_pSingleton); }

 protected:
  // The base pointer is kept: T is not yet (or no longer) complete while
  // these run, so the cast to T happens only in the getters.
  Singleton() { s_pSingleton = this; }
  ~Singleton() {
    if (s_pSingleton == this) s_pSingleton = nullptr;
  }

 private:
  static inline Singleton* s_pSingleton = nullptr;
};

}  // namespace Vela3D
