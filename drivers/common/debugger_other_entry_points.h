// The 51 entry points that the program binds and never calls, for a debugger
// library to define after its six with DEBUGGER_DEFINE_OTHER_ENTRY_POINTS(),
// from the signatures of recovery/debugger_api.h. The library first defines
//   template <class... Arguments>
//   Answer OtherEntryPoint(const char* name, Arguments... arguments);
// where Answer converts to int32_t, uint32_t and const char*: the answer each
// of these gives, by result type (DEBUGGER_NOT_SUPPORTED, 0, "").
#pragma once

#include "recovery/debugger_api.h"

// `, a, b` for `(a, b)`, nothing for `()`.
#define DEBUGGER_FOLLOWING_ARGUMENTS(...) __VA_OPT__(, ) __VA_ARGS__

#define DEBUGGER_OTHER_ENTRY_POINT_called(name, result, parameters, arguments)
#define DEBUGGER_OTHER_ENTRY_POINT_other(name, result, parameters, arguments) \
  DEBUGGER_API result name parameters {                                       \
    return OtherEntryPoint(#name DEBUGGER_FOLLOWING_ARGUMENTS arguments);     \
  }
#define DEBUGGER_OTHER_ENTRY_POINT(name, result, parameters, arguments, use) \
  DEBUGGER_OTHER_ENTRY_POINT_##use(name, result, parameters, arguments)

#define DEBUGGER_DEFINE_OTHER_ENTRY_POINTS() DEBUGGER_ENTRY_POINTS(DEBUGGER_OTHER_ENTRY_POINT)
