// Where a path really leads: symbolic links followed, "." and ".." resolved
// by the file system. For checks that a name handed in from outside stays
// inside a folder even through links.
#pragma once
#include <string>
#include <string_view>

namespace platform {

// The resolved Linux path of an existing file or folder (Windows form or
// Linux path in); "" when it does not exist or cannot be resolved.
std::string ResolvedPath(std::string_view path);

// True when `path` exists and, links followed, lies inside the existing
// folder `folder` (links followed too) or is that folder.
bool ResolvesInside(std::string_view path, std::string_view folder);

class File;
// True when the file open in `f` lies, as the kernel opened it, inside the
// existing folder `folder` (links followed): a check that a name swapped
// for a link between a look and the open cannot pass.
bool OpenFileResolvesInside(const File& f, std::string_view folder);

// True when `path` itself is a symbolic link, whether or not it leads to
// anything (a link to a missing file does not "exist" for the checks above,
// yet creating the file through it makes it where the link points).
bool IsLink(std::string_view path);

}  // namespace platform
