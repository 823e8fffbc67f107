// Makes the entries of a folder durable: after a rename inside it returns, the new name survives a
// power cut only once the folder itself has reached the disk. This host syncs the folder's
// descriptor; the target's file system needs its own full-sync request for the same promise.
#pragma once

#include <string>

namespace dravel {

// 0, or the host error number when the folder cannot be opened or synced.
int sync_folder(const std::string& folder);

} // namespace dravel
