// SPDX-License-Identifier: MIT
#pragma once
// TKR740_EXPORT marks what the shared library exports; everything else stays
// inside it. Define TKR740_STATIC when linking the objects in directly.
#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(TKR740_BUILDING_LIBRARY)
#define TKR740_EXPORT __declspec(dllexport)
#elif defined(TKR740_STATIC)
#define TKR740_EXPORT
#else
#define TKR740_EXPORT __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define TKR740_EXPORT __attribute__((visibility("default")))
#else
#define TKR740_EXPORT
#endif
