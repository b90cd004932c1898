#pragma once
// The framework keys events, systems and peer messages by the process-wide type identity.

#include "base/type_id.h"

namespace framework {

using base::TypeId;
using base::type_id;
using base::type_name;

}  // namespace framework
