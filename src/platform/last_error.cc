/*
 * Keeps one error code per thread, so threads cannot overwrite each other's value.
 */
#include "platform/last_error.h"

namespace platform {
namespace {
thread_local std::uint32_t t_last_error = ERROR_SUCCESS;
}  // namespace

void SetLastError(std::uint32_t code) { t_last_error = code; }
std::uint32_t GetLastError() { return t_last_error; }

}  // namespace platform
