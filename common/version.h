// Program versions. Each of our programs carries its version in an ELF section of its own,
// ".vtx_version", so that the version of a program file can be read without running it.
#pragma once

#include <string>
#include <string_view>

namespace vtx {

// The version of the running program, "a.b.c.d".
std::string OwnVersion();

// The version carried in a program file as "a.b.c.d"; "0.0.0.0" on any failure.
std::string FileVersionText(const std::string& path);

// The folder of the running program, with a trailing "/".
std::string ProgramFolder();

}  // namespace vtx
