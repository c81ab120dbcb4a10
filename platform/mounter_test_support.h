// A mounter for tests: it mounts nothing, records each request as a line and answers what the
// test set; a drive counts as mounted once a mapping of it succeeded (or the test says so).
// With a root, mount points lie under it and a successful mapping creates its folder.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_io.h"

#include "platform/mounter.h"

namespace vtx::testing {

class RecordingMounter : public Mounter {
 public:
  RecordingMounter() = default;
  explicit RecordingMounter(std::string root) : root_(std::move(root)), create_points_(true) {}

  std::string MountPoint(std::string_view drive) const override {
    return root_ + "/" + std::string(drive.substr(0, 1));
  }
  MountResult MapDrive(std::string_view drive, std::string_view remote, std::string_view user,
                       std::string_view password) override {
    calls.push_back("share " + std::string(drive) + " " + std::string(remote) + " " +
                    std::string(user) + " " + std::string(password));
    return Answer(drive);
  }
  MountResult MapFtp(const FtpDrive& ftp) override {
    calls.push_back("ftp " + ftp.drive + " " + ftp.site + " " + ftp.user + " " + ftp.password);
    return Answer(ftp.drive);
  }
  bool Mounted(std::string_view drive) const override {
    return mounted.count(std::string(drive.substr(0, 1))) > 0;
  }

  std::vector<std::string> calls;
  MountResult answer;
  std::set<std::string> mounted;  // drive letters

 private:
  MountResult Answer(std::string_view drive) {
    if (answer.code == 0) {
      mounted.insert(std::string(drive.substr(0, 1)));
      if (create_points_) fs::ForceFolders(MountPoint(drive));
    }
    return answer;
  }

  std::string root_ = "/mnt/vtx";
  bool create_points_ = false;
};

}  // namespace vtx::testing
