/*
 * Connects the table of host interfaces to the WebAssembly runtime. The constructor flattens the
 * table into an import list and gives the runtime a callback that forwards guest calls to the
 * logger; later calls turn the runtime's optional error text into results.
 */
#include "game/modding/mod_host.h"

#include <utility>

namespace modding {

ModHost::ModHost(framework::ContextHandle context, Dependencies deps)
    : context_(std::move(context)), deps_(deps), interfaces_{{kLoggerInterface, {{"mod_log", kModLogFunction}}}} {
  std::vector<wasm::HostImport> imports;
  for (const HostInterface& host : interfaces_)
    for (const HostFunction& function : host.functions)
      imports.push_back({std::string(host.name), std::string(function.name), function.index});
  runtime_ = std::make_unique<wasm::Runtime>(
      std::move(imports),
      [deps](std::uint32_t function, const std::byte* args, std::size_t size) -> std::optional<std::string> {
        auto logger = deps.get_mut<ModLogger>();
        auto result = logger->call(function, std::span<const std::byte>(args, size));
        // For this callback a text means the call was refused and an empty optional means success,
        // the reverse of the Result it comes from.
        if (!result) return std::move(result.error().text);
        return std::nullopt;
      });
}

base::Result<std::size_t, ModError> ModHost::instantiate(const std::vector<std::uint8_t>& wasm) {
  std::size_t instance = 0;
  if (auto error = runtime_->instantiate(wasm, &instance)) return base::Err(ModError{std::move(*error)});
  return instance;
}

base::Result<void, ModError> ModHost::call(std::size_t instance, std::string_view export_name) {
  if (auto error = runtime_->call(instance, export_name)) return base::Err(ModError{std::move(*error)});
  return {};
}

}  // namespace modding
