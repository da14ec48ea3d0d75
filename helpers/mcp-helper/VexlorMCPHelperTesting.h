// Reaches the bridge's private functions from tests, benchmarks and fuzz
// targets; the program itself uses only VexlorMCPHelper::main.
#pragma once

#include "VexlorMCPHelper.h"

// Each function hands its arguments unchanged to the VexlorMCPHelper function of the same name, so
// a test runs the real code and sees its return values and exceptions as they are. The aliases let
// callers spell the argument and error types without naming private members themselves.
struct VexlorMCPHelperTesting {
  using HelperError = VexlorMCPHelper::HelperError;
  using RequestMetadata = VexlorMCPHelper::RequestMetadata;
  using ExchangeOptions = VexlorMCPHelper::ExchangeOptions;
  using WhenFull = VexlorMCPHelper::WhenFull;

  static RequestMetadata parseRequestMetadata(std::string_view line) {
    return VexlorMCPHelper::parseRequestMetadata(line);
  }
  static std::string errorResponse(std::string_view id, std::string_view message) {
    return VexlorMCPHelper::errorResponse(id, message);
  }
  static std::optional<std::string> sendRequest(std::string_view line,
                                                const RequestMetadata& metadata,
                                                const ExchangeOptions& options) {
    return VexlorMCPHelper::sendRequest(line, metadata, options);
  }
  static sockaddr_un makeSocketAddress(std::string_view path) {
    return VexlorMCPHelper::makeSocketAddress(path);
  }
  // The default argument is set here: callers that leave out whenFull wait for room, and a test of
  // the send timeout has to pass WhenFull::fail.
  static void writeLine(std::string_view text, int descriptor, WhenFull whenFull = WhenFull::wait) {
    VexlorMCPHelper::writeLine(text, descriptor, whenFull);
  }
  static std::optional<std::string> readLine(int descriptor) {
    return VexlorMCPHelper::readLine(descriptor);
  }
};
