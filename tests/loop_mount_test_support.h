// A file system of a chosen type in a sparse image file, mounted through a loop device, for
// tests that depend on what only that file system does (clones on XFS, none on ext4). The
// mount and the device go with the object, also when the test stops half-way.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vtx::testing {

class LoopMount {
 public:
  // Why such a mount cannot be made here; empty when it can.
  static std::string Unavailable(const std::string& type) {
    if (geteuid() != 0) return "mounting needs root";
    if (!Run("command -v mkfs." + type + " >/dev/null 2>&1")) return "mkfs." + type + " is missing";
    return "";
  }

  // Makes the image (sparse, so its size costs nothing) and mounts it on the existing empty
  // folder mount_point; Error() tells what failed.
  LoopMount(const std::string& type, const std::string& image, const std::string& mount_point)
      : mount_point_(mount_point) {
    const std::string force = type == "xfs" ? " -f" : " -F";
    if (!Run("truncate -s 512M " + Quote(image))) {
      error_ = "cannot create the image";
    } else if (!Run("mkfs." + type + " -q" + force + " " + Quote(image) + " >/dev/null 2>&1")) {
      error_ = "mkfs." + type + " failed";
    } else if ((device_ = Output("losetup --find --show " + Quote(image))).empty()) {
      error_ = "no loop device";
    } else if (!Run("mount " + Quote(device_) + " " + Quote(mount_point) + " 2>/dev/null")) {
      error_ = "mount failed";
    } else {
      mounted_ = true;
    }
  }
  ~LoopMount() {
    if (mounted_) Run("umount " + Quote(mount_point_));
    if (!device_.empty()) Run("losetup -d " + Quote(device_));
  }
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Error() const { return error_; }

 private:
  static std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  static bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }
  // The command's first line of output, empty when it failed.
  static std::string Output(const std::string& command) {
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return "";
    char line[512] = {};
    const bool got = fgets(line, sizeof line, pipe) != nullptr;
    if (pclose(pipe) != 0 || !got) return "";
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  std::string mount_point_;
  std::string device_;
  std::string error_;
  bool mounted_ = false;
};

}  // namespace vtx::testing
