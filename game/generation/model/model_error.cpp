/*
 * Builds ModelError values from numeric codes or for fixed failure cases, and turns them into text
 * through the kind's name.
 */
#include "game/generation/model/model_error.h"

#include <fmt/format.h>

namespace generation::map {

ModelError ModelError::from_code(std::int32_t code, std::string message) {
  // The range check comes before the cast, so no number without an enumerator gets into kind: -7
  // becomes parse_adapter_invalid_input, while 0 and -10 become unknown and lose their number.
  const bool known = code >= -9 && code <= -2;
  return ModelError{known ? static_cast<ModelErrorKind>(code) : ModelErrorKind::unknown, std::move(message)};
}

std::string_view kind_name(ModelErrorKind kind) {
  switch (kind) {
    case ModelErrorKind::unknown:
      return "Unknown";
    case ModelErrorKind::invalid_parameter:
      return "InvalidParameter";
    case ModelErrorKind::input_adapter:
      return "InputAdapter";
    case ModelErrorKind::output_adapter:
      return "OutputAdapter";
    case ModelErrorKind::parse_adapter:
      return "ParseAdapter";
    case ModelErrorKind::serialize_adapter:
      return "SerializeAdapter";
    case ModelErrorKind::parse_adapter_invalid_input:
      return "ParseAdapterInvalidInput";
    case ModelErrorKind::parse_adapter_requested_channel_not_present:
      return "ParseAdapterRequestedChannelNotPresent";
    case ModelErrorKind::serialize_adapter_unrepresentable_data:
      return "SerializeAdapterUnrepresentableData";
  }
  // Reached only for a value cast into the enum that matches no enumerator, which its fixed
  // underlying type permits.
  return "Unknown";
}

// For input_out_of_range() this gives "InvalidParameter: Input index out-of-range."
std::string display(const ModelError& error) { return fmt::format("{}: {}", kind_name(error.kind), error.message); }

ModelError input_out_of_range() { return {ModelErrorKind::invalid_parameter, "Input index out-of-range."}; }

ModelError invalid_input(std::string message) {
  return {ModelErrorKind::parse_adapter_invalid_input, std::move(message)};
}

}  // namespace generation::map
