/* Stands for the macOS SDK header that declares SCDynamicStoreCopyProxies, which libcurl calls once so that later proxy lookups are safe in a forked child (scripts/build-deps gives it the name libcurl includes). */
#ifndef VEXLOR_SDK_SCDYNAMICSTOREPROXIES_H
#define VEXLOR_SDK_SCDYNAMICSTOREPROXIES_H

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef const struct __SCDynamicStore *SCDynamicStoreRef;

CFDictionaryRef SCDynamicStoreCopyProxies(SCDynamicStoreRef store);

#ifdef __cplusplus
}
#endif

#endif
