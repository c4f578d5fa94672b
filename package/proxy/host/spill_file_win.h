// Temporary files for gathered request bodies. Windows only.
#pragma once

#include "package/proxy/session/body_spool.h"

namespace proxy {

// Files in the user's temporary folder, deleted when closed.
class TempSpillFiles final : public SpillFiles {
 public:
  std::unique_ptr<SpillFile> NewSpillFile() override;
};

}  // namespace proxy
