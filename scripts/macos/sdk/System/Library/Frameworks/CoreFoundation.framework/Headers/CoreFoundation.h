/* Stands for the macOS SDK's <CoreFoundation/CoreFoundation.h>: the CoreFoundation types and functions that libcurl (CFRelease) and kovad's system trust code call. */
#ifndef VEXLOR_SDK_COREFOUNDATION_H
#define VEXLOR_SDK_COREFOUNDATION_H

#include <MacTypes.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Gives callers opaque handles and the functions that create and release them; there are no
   bodies, so the symbols must come from the framework when linking. The handles point to structs
   left undefined here, so code can pass them on but not look inside. CFTypeRef is a plain const
   void pointer, which lets one CFRelease take any of them. */
typedef signed long CFIndex;
typedef UInt32 CFStringEncoding;
typedef const void *CFTypeRef;
typedef const struct __CFAllocator *CFAllocatorRef;
typedef const struct __CFString *CFStringRef;
typedef const struct __CFArray *CFArrayRef;
typedef const struct __CFData *CFDataRef;
typedef const struct __CFDictionary *CFDictionaryRef;
typedef struct __CFError *CFErrorRef;

enum { kCFStringEncodingUTF8 = 0x08000100 };

typedef const void *(*CFArrayRetainCallBack)(CFAllocatorRef allocator, const void *value);
typedef void (*CFArrayReleaseCallBack)(CFAllocatorRef allocator, const void *value);
typedef CFStringRef (*CFArrayCopyDescriptionCallBack)(const void *value);
typedef Boolean (*CFArrayEqualCallBack)(const void *value1, const void *value2);
/* Passed by pointer to CFArrayCreate, so the order and types of the fields must match what the
   framework reads. */
typedef struct {
  CFIndex version;
  CFArrayRetainCallBack retain;
  CFArrayReleaseCallBack release;
  CFArrayCopyDescriptionCallBack copyDescription;
  CFArrayEqualCallBack equal;
} CFArrayCallBacks;

extern const CFAllocatorRef kCFAllocatorDefault;
extern const CFArrayCallBacks kCFTypeArrayCallBacks;

void CFRelease(CFTypeRef cf);
/* The caller owns the returned array and gives it back with CFRelease. */
CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void **values, CFIndex numValues,
                         const CFArrayCallBacks *callBacks);
CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8 *bytes, CFIndex length);
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char *cStr,
                                      CFStringEncoding encoding);

#ifdef __cplusplus
}
#endif

#endif
