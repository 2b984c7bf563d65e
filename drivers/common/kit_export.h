// The export attribute of the driver libraries' entry points. Include before
// usb/kit_api.h; the libraries build with hidden visibility otherwise.
#pragma once

#if defined(_WIN32)
#define KIT_API extern "C" __declspec(dllexport)
#else
#define KIT_API extern "C" __attribute__((visibility("default")))
#endif
