#pragma once
// Failure kinds of the OPAQUE client.
#include <string>

namespace core::account::opaque {

struct OpaqueError {
  enum class Kind {
    InvalidCredentials,  // envelope or server MAC does not verify
    Malformed,           // a message of the wrong length, a bad or identity element
    BadParameters,       // Argon2 costs that break the parameter rules
    ReflectedValue,      // the evaluated element is our own blinded element
    Internal,
  };

  Kind kind = Kind::Internal;
  std::string parameter_failure;  // BadParameters: which rule broke

  static OpaqueError invalid_credentials() { return {Kind::InvalidCredentials, {}}; }
  static OpaqueError malformed() { return {Kind::Malformed, {}}; }
  static OpaqueError bad_parameters(std::string why) { return {Kind::BadParameters, std::move(why)}; }
  static OpaqueError reflected_value() { return {Kind::ReflectedValue, {}}; }
  static OpaqueError internal() { return {Kind::Internal, {}}; }

  bool operator==(const OpaqueError&) const = default;
};

std::string to_string(const OpaqueError& e);

}  // namespace core::account::opaque
