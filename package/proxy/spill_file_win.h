// Temporary files for gathered request bodies. Windows only.
#pragma once

#include "package/proxy/body_spool.h"

namespace tunnel {

// Files in the user's temporary folder, deleted when closed.
class TempSpillFiles final : public SpillFiles {
 public:
  std::unique_ptr<SpillFile> NewSpillFile() override;
};

}  // namespace tunnel
