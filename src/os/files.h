#pragma once
// Whole-file reads and writes for the small files of the state directory (config.json,
// admin.key), and the platform's path rules. Paths are UTF-8.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kavo::os {

// The detail of a failed file operation; callers test it with isNotExist or errorAs<FileError>.
struct FileError {
  int code = 0;           // errno on Linux, the Windows error number on Windows
  bool notExist = false;  // the file, or a folder on its path, does not exist
};

// True when `err`, or an error it wraps, says that a file or folder does not exist.
bool isNotExist(const Error& err);

// The whole content of the file at `path`.
Result<std::string> readFile(const std::string& path);

// Creates `dir` and its missing parents. Folders it creates are owner-only (mode 0700) where the
// platform has modes; existing folders are left as they are.
Result<void> makeDirs(const std::string& dir);

// Writes `data` to `path` followed by ".tmp", flushes it to disk and renames it over `path`; on
// Linux the folder is flushed too, so the rename lasts. Whatever had the temporary name before (a
// file left by an earlier attempt, a link) is removed first, never written through: the temporary
// file is created anew, exclusively, readable and writable by the owner only (mode 0600 where the
// platform has modes). When the rename fails, the temporary file stays behind and the old file is
// untouched.
Result<void> replaceFile(const std::string& path, std::string_view data);

// `dir` and `name` joined with the platform's separator ("\" on Windows, "/" on Linux).
std::string joinPath(const std::string& dir, std::string_view name);

// The folder part of `path` (before its last separator), or "" when there is none.
std::string parentDir(const std::string& path);

// Whether two file or folder names are the same name to the file system. On Windows letter case
// is ignored as NTFS ignores it, for every script (CompareStringOrdinal ignoring case); on Linux
// only ASCII letter case is ignored, since there the comparison serves the Windows layout's
// rules.
bool sameFileName(std::string_view a, std::string_view b);

// The full, long form of `path`, so that two spellings of one folder compare as the same text
// (apart from letter case). On Windows a leading \\?\ (or \\?\UNC\) is dropped, the path is made
// full against the working folder (GetFullPathNameW) and each short 8.3 name in the part that
// exists is expanded (GetLongPathNameW); a part that does not exist stays as written. On Linux the
// path is returned as it is.
std::string longPath(const std::string& path);

}  // namespace kavo::os
