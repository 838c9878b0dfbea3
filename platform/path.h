// The system builds Windows-form path texts ("<install>\config\users.cfg").
// This is the one place where such a text becomes a Linux path, at the moment
// a file is opened, listed, created, renamed or deleted (see platform/fs.h).
//
// Rule: every "\" becomes "/"; a drive prefix "X:" at the start is dropped
// (so "C:\srv\mail\" is "/srv/mail/"). Runs of separators are kept as they
// are, which Linux reads as one. Nothing else is changed: no case folding.
#pragma once
#include <string>
#include <string_view>

namespace platform {

std::string NativePath(std::string_view windowsPath);

// The reverse, for texts handed back to the system's logic: "/" becomes "\".
std::string WindowsPath(std::string_view nativePath);

// True when the text, read with either separator, holds a ".." component.
bool HasParentReference(std::string_view path);

// True when `path` (either separator) lies inside `folder` after both are
// made absolute and normalised lexically ("." and ".." resolved). Used by
// every delete or write that takes a caller-supplied name.
bool PathIsInside(std::string_view path, std::string_view folder);

}  // namespace platform
