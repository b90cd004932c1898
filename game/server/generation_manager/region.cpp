/*
 * Latches a flag before writing the warning; nothing here resets it, so one object warns at most
 * once.
 */
#include "game/server/generation_manager/region.h"

#include "base/log.h"

namespace generation_manager {

void OutOfRangeLog::note(const chunk::RegionKey& key) {
  if (logged_) return;
  logged_ = true;
  logging::warn(kLogTarget, "Region ({}, {}, {}) at level {} reaches past the coordinate range; announced empty.",
                key.x, key.y, key.z, key.lod);
}

}  // namespace generation_manager
