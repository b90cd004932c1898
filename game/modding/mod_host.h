#pragma once
// The server's host for mods compiled to WebAssembly: an interpreter store with the features mods may use, and the
// table of host interfaces offered to them. Nothing in the program loads a module yet; `instantiate` binds a
// module's imports to the table. Guest side of the binding: a mod imports "mod_log" from module
// "voxel_engine_types::Logger" as (func (param i32 i32)) and passes the offset and length of its argument buffer in
// its exported "memory"; a buffer outside that memory, or arguments the interface refuses, trap the call.
//
// The interpreter's value stack and call depth are its own fixed sizes (64 KiB of each per thread).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/context.h"
#include "game/modding/mod_log.h"
#include "game/modding/wasm_runtime.h"

namespace modding {

// The mod-facing logger: no state; borrowed mutably for every call.
class ModLogger {
 public:
  base::Result<void, ModCallError> call(std::uint32_t function, std::span<const std::byte> args) {
    return call_logger(function, args);
  }
};

struct ModError {
  std::string text;
};

class ModHost {
 public:
  using Dependencies = framework::Dependencies<framework::Mutable<ModLogger>>;
  static constexpr bool shareable = false;

  struct HostFunction {
    std::string_view name;
    std::uint32_t index;
  };
  struct HostInterface {
    std::string_view name;
    std::vector<HostFunction> functions;
  };

  ModHost(framework::ContextHandle context, Dependencies deps);

  const std::vector<HostInterface>& interfaces() const { return interfaces_; }

  // Reads, validates and instantiates a binary module: the instance's number.
  base::Result<std::size_t, ModError> instantiate(const std::vector<std::uint8_t>& wasm);
  // Calls an exported function that takes and returns nothing; a trap comes back as its message.
  base::Result<void, ModError> call(std::size_t instance, std::string_view export_name);

 private:
  framework::ContextHandle context_;
  Dependencies deps_;
  std::vector<HostInterface> interfaces_;
  std::unique_ptr<wasm::Runtime> runtime_;
};

}  // namespace modding
