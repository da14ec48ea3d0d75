/* Stands for the macOS SDK's <CommonCrypto/CommonCryptoError.h>: the status type and codes of CommonCrypto, which OpenSSL's random seeding compares against. */
#ifndef VEXLOR_SDK_COMMONCRYPTOERROR_H
#define VEXLOR_SDK_COMMONCRYPTOERROR_H

#include <stdint.h>

typedef int32_t CCStatus;
typedef int32_t CCCryptorStatus;

enum {
  kCCSuccess = 0,
  kCCParamError = -4300,
  kCCBufferTooSmall = -4301,
  kCCMemoryFailure = -4302,
  kCCAlignmentError = -4303,
  kCCDecodeError = -4304,
  kCCUnimplemented = -4305,
  kCCOverflow = -4306,
  kCCRNGFailure = -4307,
  kCCUnspecifiedError = -4308,
  kCCCallSequenceError = -4309,
  kCCKeySizeError = -4310,
  kCCInvalidKey = -4311,
};

#endif
