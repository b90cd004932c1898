// Compiled as C++17 (see CMakeLists.txt): the interpreter's headers do not compile as C++20.
#include "game/modding/wasm_runtime.h"

#include <string>
#include <utility>

#include <wabt/binary-reader.h>
#include <wabt/binary-writer.h>
#include <wabt/error-formatter.h>
#include <wabt/feature.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>
#include <wabt/resolve-names.h>
#include <wabt/stream.h>
#include <wabt/validator.h>
#include <wabt/wast-lexer.h>
#include <wabt/wast-parser.h>

namespace modding::wasm {

namespace interp = wabt::interp;

namespace {

// The store, the binary reader, the text parser, the validator and the writer are all given this
// one set, so a module that wat_to_wasm accepts is judged by the same proposals in instantiate.
wabt::Features mod_features() {
  wabt::Features features;
  features.enable_mutable_globals();
  features.enable_sign_extension();
  features.enable_sat_float_to_int();
  features.enable_multi_value();
  features.enable_bulk_memory();
  features.enable_reference_types();
  features.disable_simd();
  features.disable_tail_call();
  features.disable_extended_const();
  features.disable_exceptions();
  features.disable_threads();
  return features;
}

// What one mod may hold. Without a stated maximum the interpreter would let a memory reach 4 GiB and a table
// 2^32 entries, allocating them at once; a module asking for more at start is refused, and a grow past the cap
// fails inside the mod (the grow answers -1), as growing may.
constexpr std::uint64_t kMaxMemoryPages = 4096;  // 256 MiB
// The shift gives 1048576 entries.
constexpr std::uint64_t kMaxTableEntries = 1 << 20;

// Lowers a missing or larger maximum to the cap; false when the initial size is already past it.
bool cap_limits(wabt::Limits& limits, std::uint64_t cap) {
  // Returns before touching the limits, so the caller's message can still quote the initial size.
  // With a cap of 4096, an initial size of 4096 passes and 4097 does not.
  if (limits.initial > cap) return false;
  // With a cap of 4096, a missing maximum or one of 10000 becomes 4096, while a stated maximum of
  // 16 stays 16.
  if (!limits.has_max || limits.max > cap) {
    limits.max = cap;
    limits.has_max = true;
  }
  return true;
}

// Import callbacks have to be built before the instance whose memory they read exists. They share
// this holder instead, and instantiate fills it afterwards; while `memory` is null a host call
// traps.
struct Binding {
  interp::Memory::Ptr memory;
};

}  // namespace

// What the runtime keeps between calls. `instances` and `bindings` grow together, one entry per
// successful instantiate, and an instance number is the index into them.
struct Runtime::State {
  State(std::vector<HostImport> imports, HostCall call)
      : store(mod_features()), imports(std::move(imports)), call(std::move(call)) {}
  // Declared first so that it is destroyed last: the instance pointers below release their roots
  // in this store when they go.
  interp::Store store;
  std::vector<HostImport> imports;
  HostCall call;
  std::vector<interp::Instance::Ptr> instances;
  std::vector<std::shared_ptr<Binding>> bindings;
};

// State lives on the heap and the runtime cannot be copied, so the raw State pointer held by the
// import callbacks stays valid as long as the store that owns them.
Runtime::Runtime(std::vector<HostImport> imports, HostCall call)
    : state_(std::make_unique<State>(std::move(imports), std::move(call))) {}

// Defined here because destroying the unique_ptr needs the complete State, which the header only
// declares.
Runtime::~Runtime() = default;

// Reads the module, caps its limits, resolves its imports, instantiates it and then binds its
// memory. Every error return comes before the instance is recorded, so a failed module gets no
// number and `*instance_number` is left as it was.
std::optional<std::string> Runtime::instantiate(const std::vector<std::uint8_t>& wasm, std::size_t* instance_number) {
  wabt::Errors errors;
  interp::ModuleDesc desc;
  // No log stream and no debug names; reading stops at the first error, and a malformed custom
  // section fails the module too.
  const wabt::ReadBinaryOptions options(mod_features(), nullptr, false, true, true);
  if (wabt::Failed(interp::ReadBinaryInterp("mod", wasm.data(), wasm.size(), options, &errors, &desc)))
    return wabt::FormatErrorsToString(errors, wabt::Location::Type::Binary);
  // The caps must be written into the description before Module::New takes it, since memories and
  // tables are later created from those limits. Imported memories and tables need no cap here,
  // because the import loop refuses anything but functions.
  for (interp::MemoryDesc& memory : desc.memories)
    if (!cap_limits(memory.type.limits, kMaxMemoryPages))
      return "a memory of " + std::to_string(memory.type.limits.initial) + " pages is more than a mod may have";
  for (interp::TableDesc& table : desc.tables)
    if (!cap_limits(table.type.limits, kMaxTableEntries))
      return "a table of " + std::to_string(table.type.limits.initial) + " entries is more than a mod may have";
  interp::Store& store = state_->store;
  interp::Module::Ptr module = interp::Module::New(store, desc);

  auto binding = std::make_shared<Binding>();
  interp::RefVec imports;
  // Instantiate matches imports to the module's declarations by position, so exactly one entry is
  // pushed per import, in declaration order.
  for (const interp::ImportDesc& import : module->desc().imports) {
    const HostImport* host = nullptr;
    for (const HostImport& candidate : state_->imports)
      if (candidate.module == import.type.module && candidate.name == import.type.name) host = &candidate;
    // Memory, table and global imports are refused here as well, even under a known name. The cast
    // to FuncType below relies on this check.
    if (host == nullptr || import.type.type->kind != wabt::ExternalKind::Func)
      return "unknown import " + import.type.module + "::" + import.type.name;
    const auto& func_type = *wabt::cast<interp::FuncType>(import.type.type.get());
    // The two i32 are the offset and length of the argument buffer. The callback reads params[0]
    // and params[1] without checking the count, so this shape is its precondition.
    if (func_type.params != interp::ValueTypes{wabt::Type::I32, wabt::Type::I32} || !func_type.results.empty())
      return "import " + import.type.name + " must take (i32 i32) and return nothing";
    const std::uint32_t function = host->function;
    State* state = state_.get();
    // Captures the binding by shared pointer and the function number by value, since the callback
    // outlives this call and its locals.
    auto callback = [state, binding, function](interp::Thread& thread, const interp::Values& params, interp::Values&,
                                               interp::Trap::Ptr* out_trap) -> wabt::Result {
      auto trap = [&](std::string message) {
        *out_trap = interp::Trap::New(thread.store(), std::move(message));
        return wabt::Result::Error;
      };
      if (!binding->memory) return trap("the mod exports no memory");
      // Read as unsigned and widened to 64 bits, so an i32 with its top bit set becomes a large
      // offset, not a negative one.
      const std::uint64_t offset = params[0].Get<std::uint32_t>();
      const std::uint64_t length = params[1].Get<std::uint32_t>();
      // Size and base address are fetched on every call because a mod can grow its memory between
      // calls.
      const std::uint64_t size = binding->memory->ByteSize();
      // Testing the offset first keeps the subtraction from wrapping. In a memory of 65536 bytes,
      // offset 65530 leaves 6: length 6 passes and length 10 traps. An empty buffer at offset
      // 65536 passes.
      if (offset > size || length > size - offset) return trap("the argument buffer is outside the mod's memory");
      const auto* base = reinterpret_cast<const std::byte*>(binding->memory->UnsafeData()) + offset;
      // The host's error text becomes the trap message, which is what Runtime::call returns when
      // the trap ends the mod's export.
      if (auto error = state->call(function, base, static_cast<std::size_t>(length))) return trap(*error);
      return wabt::Result::Ok;
    };
    imports.push_back(interp::HostFunc::New(store, func_type, std::move(callback)).ref());
  }

  interp::Trap::Ptr trap;
  // This also runs the module's start function, if it has one, so a trap in there surfaces as an
  // instantiation error.
  interp::Instance::Ptr instance = interp::Instance::Instantiate(store, module.ref(), imports, &trap);
  if (!instance) return trap ? trap->message() : std::string("instantiation failed");
  // The instance's exports stand in the same order as the module's export descriptions, so one
  // index serves both. A module without a memory exported as "memory" still instantiates; its host
  // calls trap.
  for (std::size_t i = 0; i < module->desc().exports.size(); ++i) {
    const interp::ExportDesc& export_desc = module->desc().exports[i];
    if (export_desc.type.name == "memory" && export_desc.type.type->kind == wabt::ExternalKind::Memory)
      binding->memory = store.UnsafeGet<interp::Memory>(instance->exports()[i]);
  }
  *instance_number = state_->instances.size();
  state_->instances.push_back(std::move(instance));
  state_->bindings.push_back(std::move(binding));
  return std::nullopt;
}

// Searches the exports by name and kind, so a memory or global of the requested name ends in the
// "no exported function" error.
std::optional<std::string> Runtime::call(std::size_t instance_number, std::string_view export_name) {
  if (instance_number >= state_->instances.size()) return std::string("no such instance");
  interp::Store& store = state_->store;
  const interp::Instance::Ptr& instance = state_->instances[instance_number];
  interp::Module::Ptr module = store.UnsafeGet<interp::Module>(instance->module());
  for (std::size_t i = 0; i < module->desc().exports.size(); ++i) {
    const interp::ExportDesc& export_desc = module->desc().exports[i];
    if (export_desc.type.name != export_name || export_desc.type.type->kind != wabt::ExternalKind::Func) continue;
    interp::Func::Ptr func = store.UnsafeGet<interp::Func>(instance->exports()[i]);
    // The interpreter takes the argument count on trust (it asserts, or reads past the arguments): a mod's export
    // of another shape is refused here.
    if (!func->type().params.empty() || !func->type().results.empty())
      return "the exported function " + std::string(export_name) + " takes or returns values";
    interp::Values results;
    interp::Trap::Ptr trap;
    if (wabt::Failed(func->Call(store, {}, results, &trap, nullptr)))
      return trap ? trap->message() : std::string("call failed");
    return std::nullopt;
  }
  return "no exported function " + std::string(export_name);
}

// Parses, resolves names, validates and writes, in that order; `*wasm` is replaced only when every
// step has succeeded.
std::optional<std::string> wat_to_wasm(std::string_view text, std::vector<std::uint8_t>* wasm) {
  wabt::Errors errors;
  auto lexer = wabt::WastLexer::CreateBufferLexer("mod.wat", text.data(), text.size(), &errors);
  std::unique_ptr<wabt::Module> module;
  wabt::WastParseOptions parse_options(mod_features());
  // The short circuit matters: names are resolved only once parsing has produced a module.
  // Resolving turns symbolic names into the indices that validation and writing work with.
  if (wabt::Failed(wabt::ParseWatModule(lexer.get(), &module, &errors, &parse_options)) ||
      wabt::Failed(wabt::ResolveNamesModule(module.get(), &errors)))
    return wabt::FormatErrorsToString(errors, wabt::Location::Type::Text);
  wabt::ValidateOptions validate_options(mod_features());
  if (wabt::Failed(wabt::ValidateModule(module.get(), &errors, validate_options)))
    return wabt::FormatErrorsToString(errors, wabt::Location::Type::Text);
  wabt::MemoryStream stream;
  // Writes integers in their shortest encoding, without relocation data or a debug name section.
  wabt::WriteBinaryOptions write_options(mod_features(), true, false, false);
  if (wabt::Failed(wabt::WriteBinaryModule(&stream, module.get(), write_options))) return std::string("write failed");
  const auto& data = stream.output_buffer().data;
  wasm->assign(data.begin(), data.end());
  return std::nullopt;
}

}  // namespace modding::wasm
