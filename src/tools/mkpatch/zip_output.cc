/*
 * Gives libzip a writable source backed by a temporary file, so that a finished archive replaces
 * the target in one separate step. libzip drives the work through one callback: beginning a write
 * creates the file, writes and seeks fill it, and a commit marks it complete. The order is Open,
 * zip_close, then PutInPlace; destroying the object before that last step discards the file.
 */
#include "zip_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/fd_io.h"
#include "platform/file_system.h"

namespace mkpatch {

ZipOutput::ZipOutput(std::string target) : m_target(std::move(target)) { zip_error_init(&m_error); }

ZipOutput::~ZipOutput() {
  Drop();
  zip_error_fini(&m_error);
}

void ZipOutput::Drop() {
  m_file.reset();  // the writer removes its temporary file
  m_committed = false;
}

// The reference is to a string inside the writer, so it ends with PutInPlace; without a file it is
// an empty string.
const std::string& ZipOutput::temp_path() const {
  static const std::string none;
  return m_file ? m_file->temp_path() : none;
}

zip_t* ZipOutput::Open(std::string* message) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(&ZipOutput::Callback, this, &error);
  zip_t* archive =
      source == nullptr ? nullptr : zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    *message = zip_error_strerror(&error);
    // Only a successful open hands the source to the archive; after a failure it is still ours to
    // free.
    if (source != nullptr) zip_source_free(source);
  }
  zip_error_fini(&error);
  return archive;
}

// m_committed is set only while m_file holds a writer. Drop runs whether or not the rename worked,
// so a second call gets the error.
platform::Status ZipOutput::PutInPlace() {
  if (!m_committed) return platform::Status::Error(m_target + ": the archive was not written");
  platform::Status put = m_file->Commit();
  Drop();
  return put;
}

zip_int64_t ZipOutput::Callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
  return static_cast<ZipOutput*>(self)->Handle(data, length, cmd);
}

zip_int64_t ZipOutput::Fail(int zip_code, int error) {
  zip_error_set(&m_error, zip_code, error);
  return -1;
}

zip_int64_t ZipOutput::Handle(void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_WRITABLE;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&m_error, data, length);
    // zip_close frees the source, but the finished file must stay for PutInPlace.
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      // Nothing is there before the first write: the archive is new.
      if (!m_file) return Fail(ZIP_ER_READ, ENOENT);
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &m_error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = m_size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof *st;
    }
    case ZIP_SOURCE_OPEN:
      if (!m_file) return Fail(ZIP_ER_OPEN, ENOENT);
      m_read_at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const ssize_t n = platform::PreadAll(m_file->fd(), data, length, m_read_at);
      if (n < 0) return Fail(ZIP_ER_READ, errno);
      // Moves on by the bytes read, which near the end can be fewer than asked for.
      m_read_at += static_cast<std::uint64_t>(n);
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t at =
          zip_source_seek_compute_offset(m_read_at, m_size, data, length, &m_error);
      // The libzip helper has already put the reason in m_error.
      if (at < 0) return -1;
      m_read_at = static_cast<std::uint64_t>(at);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(m_read_at);
    case ZIP_SOURCE_BEGIN_WRITE: {
      // Clears m_committed too, so an earlier commit cannot vouch for this new write.
      Drop();
      auto file = platform::AtomicFileWriter::Create(m_target, 0666);
      if (!file) return Fail(ZIP_ER_TMPOPEN, file.status().system_error());
      m_file.emplace(std::move(file.value()));
      m_write_at = 0;
      m_size = 0;
      return 0;
    }
    case ZIP_SOURCE_WRITE:
      if (platform::Status s = m_file->WriteAt(data, length, m_write_at); !s) {
        return Fail(ZIP_ER_WRITE, s.system_error());
      }
      m_write_at += length;
      // Writing back over earlier bytes must not shrink the size: after 100 bytes, 4 more at
      // offset 10 leave m_write_at at 14 and m_size at 100.
      m_size = std::max(m_size, m_write_at);
      return static_cast<zip_int64_t>(length);
    case ZIP_SOURCE_SEEK_WRITE: {
      const zip_int64_t at =
          zip_source_seek_compute_offset(m_write_at, m_size, data, length, &m_error);
      if (at < 0) return -1;
      m_write_at = static_cast<std::uint64_t>(at);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(m_write_at);
    case ZIP_SOURCE_COMMIT_WRITE:
      if (::ftruncate(m_file->fd(), static_cast<off_t>(m_size)) != 0) {
        return Fail(ZIP_ER_WRITE, errno);
      }
      // The rename waits for PutInPlace, so the target is still untouched here.
      m_committed = true;
      return 0;
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
      // With the file gone and m_committed cleared, PutInPlace reports an error.
      Drop();
      return 0;
    default:
      zip_error_set(&m_error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace mkpatch
