/* Stands for the macOS SDK's <SystemConfiguration/SystemConfiguration.h>: the part of SystemConfiguration.framework that libcurl calls. */
#ifndef VEXLOR_SDK_SYSTEMCONFIGURATION_H
#define VEXLOR_SDK_SYSTEMCONFIGURATION_H

#include <SystemConfiguration/SCDynamicStoreProxies.h>

#endif
