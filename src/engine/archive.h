// Anything that can be opened and hand out a stream: a plain file or a
// game archive.
#pragma once

#include <string>

#include "engine/data_stream.h"
#include "engine/ref_counter.h"

namespace Vela3D {

enum _ArchiveType {
  AT_FILE = 0,
  AT_PACKFILE = 1,
};

class Archive : public RefCounter {
 public:
  explicit Archive(_ArchiveType open_type) : m_type(open_type) {}
  ~Archive() override = default;

  virtual bool Load() = 0;
  virtual void UnLoad() = 0;
  virtual DataStream* Open(const std::u16string& tpName) = 0;
  virtual DataStream* GetDataStream() = 0;

  // The name of the last file successfully opened.
  const std::u16string& GetName() const { return m_name; }
  _ArchiveType GetType() const { return m_type; }

 protected:
  std::u16string m_name;
  _ArchiveType m_type;
};

}  // namespace Vela3D
