// The export attributes of the driver and debugger libraries' entry points.
// Include before usb/kit_api.h or recovery/debugger_api.h; the libraries
// build with hidden visibility otherwise.
#pragma once

#if defined(_WIN32)
#define KIT_API extern "C" __declspec(dllexport)
#else
#define KIT_API extern "C" __attribute__((visibility("default")))
#endif

#if defined(_WIN32)
#define DEBUGGER_API extern "C" __declspec(dllexport)
#else
#define DEBUGGER_API extern "C" __attribute__((visibility("default")))
#endif
