// Owning pointers to the handles of C libraries, each released by its
// library's own function:
//
//   support::Handle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
//   using UrlHandle = support::Handle<CURLU, curl_url_cleanup>;
//
// A unique_ptr underneath, as small as the raw pointer; a null one is not
// released. What the release function returns is ignored.
#pragma once

#include <memory>

namespace support {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* handle) const {
    Free(handle);
  }
};

template <typename T, auto Free>
using Handle = std::unique_ptr<T, Deleter<Free>>;

}  // namespace support
