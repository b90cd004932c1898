// Drives the entity store with operations decoded from the input, as untrusted entity handles from the network
// would, and checks it against a plain model after every step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ecs/world.h"

namespace {

struct Small {
  std::uint8_t value;
};
struct Owned {
  std::shared_ptr<std::string> text;
};

// What the world should hold for one entity: a key in the map means the entity is alive, and an
// empty optional means it lacks that component.
struct Model {
  std::optional<std::uint8_t> small;
  std::optional<std::string> owned;
};

// Calls abort instead of assert, so a mismatch also stops the run in builds that define NDEBUG.
void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ecs::World world;
  std::map<ecs::Entity, Model> model;
  std::size_t at = 0;
  // Yields 0 past the end, so a last step cut short still runs. A full step takes four bytes: 8,
  // 33, 5, 7 means operation 0 (spawn), index 33 % 32 = 1, generation 5 % 4 = 1, value 7.
  auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
  while (at < size) {
    const std::uint8_t op = next();
    // Small indices and generations so that handles collide, go stale and get reused.
    const ecs::Entity e{static_cast<std::uint32_t>(next() % 32), static_cast<std::uint32_t>(next() % 4)};
    const std::uint8_t value = next();
    switch (op % 8) {
      case 0: {
        ecs::Entity spawned = world.spawn(Small{value});
        model[spawned] = Model{value, std::nullopt};
        break;
      }
      case 1:
        // spawn_at evicts whatever holds the index at any generation, so the model drops entries
        // by index, not by whole handle.
        for (auto it = model.begin(); it != model.end();)
          it = it->first.index == e.index ? model.erase(it) : std::next(it);
        world.spawn_at(e, Owned{std::make_shared<std::string>(std::to_string(value))});
        model[e] = Model{std::nullopt, std::to_string(value)};
        break;
      case 2:
        check(world.despawn(e) == (model.erase(e) == 1));
        break;
      case 3:
        check(world.insert(e, Small{value}) == model.contains(e));
        // Without the guard, operator[] on a dead handle would add an entity to the model that the
        // world lacks.
        if (model.contains(e)) model[e].small = value;
        break;
      case 4:
        check(world.insert(e, Owned{std::make_shared<std::string>(std::to_string(value))}) == model.contains(e));
        if (model.contains(e)) model[e].owned = std::to_string(value);
        break;
      case 5: {
        auto removed = world.remove<Owned>(e);
        auto it = model.find(e);
        check(removed.has_value() == (it != model.end() && it->second.owned.has_value()));
        // The check above lets a removed value through only when the model has its text, so the
        // iterator and optional can be dereferenced.
        if (removed) check(*removed->text == *it->second.owned);
        if (it != model.end()) it->second.owned.reset();
        break;
      }
      case 6:
        world.for_each<Small&, const Owned*>([&](ecs::Entity entity, Small& small, const Owned* owned) {
          auto it = model.find(entity);
          check(it != model.end() && it->second.small == small.value);
          check((owned != nullptr) == it->second.owned.has_value());
          // Writes straight into the stored component; the model then takes the same number, with
          // 255 wrapping to 0, so a later query or the final pass notices a lost write.
          small.value = static_cast<std::uint8_t>(small.value + 1);
          it->second.small = small.value;
        });
        break;
      case 7:
        if (value == 0) {
          world.clear();
          model.clear();
        }
        break;
    }
    check(world.size() == model.size());
  }
  for (const auto& [entity, expected] : model) {
    const Small* small = world.get<Small>(entity);
    const Owned* owned = world.get<Owned>(entity);
    check((small != nullptr) == expected.small.has_value());
    check((owned != nullptr) == expected.owned.has_value());
    if (small) check(small->value == *expected.small);
    if (owned) check(*owned->text == *expected.owned);
  }
  return 0;
}
