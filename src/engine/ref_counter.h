// A reference count shared by an object and its copies. The count starts
// at 1; copies share the original's counter, whose storage goes with the
// last object that shares it.
#pragma once

#include <cstdint>
#include <memory>

namespace Vela3D {

class RefCounter {
 public:
  RefCounter() : m_count(std::make_shared<uint32_t>(1)) {}
  RefCounter(const RefCounter& other) = default;
  RefCounter& operator=(const RefCounter& other) = default;
  virtual ~RefCounter() = default;

  void IncreaseRefCount() { ++*m_count; }
  // Returns the new value.
  uint32_t DecreaseRefCount() { return --*m_count; }
  uint32_t GetCurrentRefCount() const { return *m_count; }
  // Deletes the object through its virtual destructor; only for objects
  // made with new, and the object must not be used afterwards.
  void DestroyThis() { delete this; }  // NOLINT: the interface is self-deletion

 private:
  std::shared_ptr<uint32_t> m_count;
};

}  // namespace Vela3D
