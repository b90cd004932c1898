#pragma once
// The WebAssembly interpreter behind the mod host, kept behind a plain interface: the interpreter's own headers
// only compile as C++17, so only wasm_runtime.cpp includes them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace modding::wasm {

// One host function a module may import: its module and field names and the number it is called with.
struct HostImport {
  std::string module;
  std::string name;
  std::uint32_t function = 0;
};
// Called with the function number and the argument buffer (within the instance's exported "memory"); an error
// text traps the call.
using HostCall = std::function<std::optional<std::string>(std::uint32_t function, const std::byte* args,
                                                          std::size_t size)>;

class Runtime {
 public:
  // The store, with the proposals mods may use (mutable globals, sign extension, saturating float-to-int,
  // multi-value, bulk memory, reference types; SIMD, tail calls, extended constants and the experimental ones off).
  Runtime(std::vector<HostImport> imports, HostCall call);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Reads, validates and instantiates a binary module; the error text on failure. Returns the instance number.
  // A memory holds at most 256 MiB and a table 2^20 entries: larger starts are refused, larger grows fail.
  std::optional<std::string> instantiate(const std::vector<std::uint8_t>& wasm, std::size_t* instance);
  // Calls an exported function of an instance that takes and returns nothing; the trap's text on failure.
  std::optional<std::string> call(std::size_t instance, std::string_view export_name);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A module in the text format made binary (for tools and tests); the parser's errors on failure.
std::optional<std::string> wat_to_wasm(std::string_view text, std::vector<std::uint8_t>* wasm);

}  // namespace modding::wasm
