/* Stands for the macOS SDK's <Security/Security.h>: the certificate, policy and trust functions of Security.framework that kovad's system trust code calls. */
#ifndef VEXLOR_SDK_SECURITY_H
#define VEXLOR_SDK_SECURITY_H

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __SecCertificate *SecCertificateRef;
typedef struct __SecPolicy *SecPolicyRef;
typedef struct __SecTrust *SecTrustRef;

enum { errSecSuccess = 0 };

SecCertificateRef SecCertificateCreateWithData(CFAllocatorRef allocator, CFDataRef data);
SecPolicyRef SecPolicyCreateSSL(Boolean server, CFStringRef hostname);
OSStatus SecTrustCreateWithCertificates(CFTypeRef certificates, CFTypeRef policies,
                                        SecTrustRef *trust);
bool SecTrustEvaluateWithError(SecTrustRef trust, CFErrorRef *error);

#ifdef __cplusplus
}
#endif

#endif
