#include "error.h"

namespace support {

std::string Error::text() const {
  std::string out = message_;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    out += ": ";
    out += e->message();
  }
  return out;
}

}  // namespace support
