// A mounter for tests: it mounts nothing, records each request as a line and answers what the
// test set.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/mounter.h"

namespace vtx::testing {

class RecordingMounter : public Mounter {
 public:
  std::string MountPoint(std::string_view drive) const override {
    return "/mnt/vtx/" + std::string(drive.substr(0, 1));
  }
  MountResult MapDrive(std::string_view drive, std::string_view remote, std::string_view user,
                       std::string_view password) override {
    calls.push_back("share " + std::string(drive) + " " + std::string(remote) + " " +
                    std::string(user) + " " + std::string(password));
    return answer;
  }
  MountResult MapFtp(const FtpDrive& ftp) override {
    calls.push_back("ftp " + ftp.drive + " " + ftp.site + " " + ftp.user + " " + ftp.password);
    return answer;
  }

  std::vector<std::string> calls;
  MountResult answer;
};

}  // namespace vtx::testing
