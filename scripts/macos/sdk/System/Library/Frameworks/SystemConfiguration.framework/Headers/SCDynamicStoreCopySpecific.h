/* Stands for the macOS SDK's <SystemConfiguration/SCDynamicStoreCopySpecific.h>: SCDynamicStoreCopyProxies, which libcurl calls once so that later proxy lookups are safe in a forked child. */
#ifndef VEXLOR_SDK_SCDYNAMICSTORECOPYSPECIFIC_H
#define VEXLOR_SDK_SCDYNAMICSTORECOPYSPECIFIC_H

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
