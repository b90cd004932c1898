#pragma once
// The error of a model file that cannot be read: a kind, with the codes of world::GvoxError, and a message. The main
// menu shows it in its error line; a region copy logs it.

#include <cstdint>
#include <string>
#include <string_view>

#include "game/world/gvox_error.h"

namespace generation::map {

enum class ModelErrorKind : std::int32_t {
  unknown = -1,
  invalid_parameter = -2,
  input_adapter = -3,
  output_adapter = -4,
  parse_adapter = -5,
  serialize_adapter = -6,
  parse_adapter_invalid_input = -7,
  parse_adapter_requested_channel_not_present = -8,
  serialize_adapter_unrepresentable_data = -9,
};

struct ModelError {
  ModelErrorKind kind = ModelErrorKind::unknown;
  std::string message;

  // A code outside -9 to -2 becomes Unknown.
  static ModelError from_code(std::int32_t code, std::string message);
  static ModelError from_gvox(world::GvoxError error) { return from_code(error.code, std::move(error.message)); }

  friend bool operator==(const ModelError&, const ModelError&) = default;
};

// "InvalidParameter", "ParseAdapterInvalidInput", ...
std::string_view kind_name(ModelErrorKind kind);

// "<KindName>: <message>"
std::string display(const ModelError& error);

// Every read past the end of a model file.
ModelError input_out_of_range();
// A structural fault of the file's contents.
ModelError invalid_input(std::string message);

}  // namespace generation::map
