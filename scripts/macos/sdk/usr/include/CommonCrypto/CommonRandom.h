/* Stands for the macOS SDK's <CommonCrypto/CommonRandom.h>: CCRandomGenerateBytes, which libSystem exports and OpenSSL seeds its random generator from. */
#ifndef VEXLOR_SDK_COMMONRANDOM_H
#define VEXLOR_SDK_COMMONRANDOM_H

#include <stddef.h>
#include <CommonCrypto/CommonCryptoError.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef CCCryptorStatus CCRNGStatus;

CCRNGStatus CCRandomGenerateBytes(void *bytes, size_t count);

#ifdef __cplusplus
}
#endif

#endif
