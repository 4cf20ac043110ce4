// Brackets for statements that trip a known compiler false positive.
//
// GCC 12 at -O2 and above, once std::string's operator+ with a literal first
// operand is inlined, reports -Wrestrict on a memcpy whose size range it
// derived wrongly (GCC bug 105329, fixed in GCC 13). The code is correct;
// the warning is silenced only around the statements that trip it.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define UPDATER_BEGIN_GCC12_RESTRICT_FALSE_POSITIVE \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define UPDATER_END_GCC12_RESTRICT_FALSE_POSITIVE _Pragma("GCC diagnostic pop")
#else
#define UPDATER_BEGIN_GCC12_RESTRICT_FALSE_POSITIVE
#define UPDATER_END_GCC12_RESTRICT_FALSE_POSITIVE
#endif
