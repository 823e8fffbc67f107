// The one way the project replaces a file: the new bytes go to a temporary file beside the target
// (the same folder, so the rename stays on one file system), which is written whole, given its final
// permissions, synced and closed, then renamed over the target; the folder is synced after the rename.
// At every instant the target is the old file or the new one, whole. A temporary file left by a
// process that died half-way carries a name of the project's own, so that the next run can remove it
// and nothing shows it to the game meanwhile.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dravel {

// The steps of a replacement, in order.
enum class ReplaceStep { created, written, synced, closed, renamed, folder_synced };

// Called after each step with the temporary file's path and the target's; tests set it to stop the
// process there. Unset in the product.
extern std::function<void(ReplaceStep, const std::string& temporary, const std::string& target)>
    replace_step_observer;

// Writes the new contents into the temporary file's descriptor; 0 or a host error number.
using FileFiller = std::function<int(int descriptor)>;

// Replaces `target` with what `fill` writes. The permissions are `mode` when given, else those of
// the regular file being replaced, else 0666 less the process's file-creation mask. 0, or the host
// error number of the failing step; on failure the target is as it was and no temporary file is
// left; `failed_step`, when given, receives the step that could not be completed. A folder sync that
// fails after the rename does not undo it and is not a failure.
int replace_whole_file(const std::string& target, const FileFiller& fill, std::optional<mode_t> mode = {},
                       ReplaceStep* failed_step = nullptr);
int replace_whole_file(const std::string& target, std::string_view bytes, std::optional<mode_t> mode = {},
                       ReplaceStep* failed_step = nullptr);

// As replace_whole_file, and the file it replaces (a regular one) becomes `backup`, replacing an older
// backup, once the new file is in place; a first write makes no backup. A failure leaves the target and
// the backup as they were.
int replace_keeping_backup(const std::string& target, const FileFiller& fill, const std::string& backup,
                           ReplaceStep* failed_step = nullptr);

// Writes every byte, retrying short and interrupted writes; 0 or the host error number (ENOSPC for a
// write that makes no progress).
int write_whole(int descriptor, const void* data, size_t size);

// Whether a file can be written in `folder` now: a small file of the project's temporary naming (which
// no other file takes and the game never sees) is made there, written, synced, closed and removed at
// once. 0, or the host error number of the step that failed (EROFS, EACCES, ENOSPC, EFBIG); the file
// is removed whatever happened.
int probe_folder_write(const std::string& folder);

// True for a name the project gives its temporary files, including the names earlier versions gave.
bool is_replacement_temporary(std::string_view name);

// Removes, in `folder` and every folder below it, the temporary files of the project's naming that no
// living process is writing; symbolic links are not followed. The number removed.
size_t remove_stale_temporaries(const std::string& folder);

} // namespace dravel
