// Network drives. Where the system speaks of mapping a drive letter to a share or to an FTP
// site, the remote place is mounted at the mount point that the "drive letter" names under a
// mount root ("X:" is <root>/X): a share with mount.cifs where the kernel has CIFS, else (and
// an FTP site always) with rclone's FUSE mount. Passwords go into files of mode 0600 in private
// folders that only the mounting program reads, never onto a command line, and the files go
// once the mount is made.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vtx {

// The result of a mapping: 0 when the drive points to the remote place, else an error number
// (errno, or the mounting program's exit code) and a text that says why. EPERM means that the
// account the program runs under may not mount shares at all.
struct MountResult {
  int code = 0;
  std::string text;
};

// The parameters of an FTP drive as the FTPUSE form writes them: "X: site password /USER:name".
struct FtpDrive {
  std::string drive;  // "X:"
  std::string site;
  std::string password;
  std::string user;
};

// Splits the FTPUSE form at blanks; "/USER:" (any case) before the user name is dropped. A
// missing drive raises EParseError "Brak lokalnej nazwy".
FtpDrive ParseFtpUseParameter(std::string_view text);

class Mounter {
 public:
  virtual ~Mounter() = default;

  // The folder that stands for the drive letter ("X:" or "x:").
  virtual std::string MountPoint(std::string_view drive) const = 0;

  // Maps the drive to a share ("\\\\server\\share\\folder" or "//server/share/folder"). Success
  // at once when the drive already points there; else what is mounted there is unmounted and
  // the share is mounted with the user and password (none: as a guest).
  virtual MountResult MapDrive(std::string_view drive, std::string_view remote,
                               std::string_view user, std::string_view password) = 0;

  // Maps the drive to an FTP site, in the same way.
  virtual MountResult MapFtp(const FtpDrive& ftp) = 0;

  // Whether something is mounted at the drive's mount point. An unmounted mount point is an
  // ordinary folder of the local disk: what is written there never reaches the remote place.
  virtual bool Mounted(std::string_view drive) const = 0;
};

// Runs a program (argv[0] looked up on PATH) and answers its exit code and captured output;
// a program that does not end within `timeout_ms` counts as failed.
struct ProgramRun {
  int exit_code = 0;
  std::string output;
};
using ProgramRunner =
    std::function<ProgramRun(const std::vector<std::string>& argv, int timeout_ms)>;
ProgramRunner RealProgramRunner();
// The words as one shell command line, each quoted so that the shell takes it literally.
std::string ShellCommandLine(const std::vector<std::string>& argv);

// The mounter of the machine: mount.cifs, rclone and umount through `run`, the mount table
// from `mount_table` (the format of /proc/self/mountinfo) and the kernel's file systems from
// `filesystems` (that of /proc/filesystems). A share's server may carry a port
// ("//server:1445/share").
class SystemMounter : public Mounter {
 public:
  explicit SystemMounter(std::string mount_root, ProgramRunner run = RealProgramRunner(),
                         std::string mount_table = "/proc/self/mountinfo",
                         std::string filesystems = "/proc/filesystems");

  std::string MountPoint(std::string_view drive) const override;
  MountResult MapDrive(std::string_view drive, std::string_view remote, std::string_view user,
                       std::string_view password) override;
  MountResult MapFtp(const FtpDrive& ftp) override;
  bool Mounted(std::string_view drive) const override;

  // What is mounted at the folder (the source as the mount table shows it), or empty.
  std::string MountedSource(const std::string& mount_point) const;

  // Disconnects the drive; success also when nothing was mounted there.
  MountResult Unmap(std::string_view drive);

 private:
  MountResult Unmount(const std::string& mount_point);
  // Unmounts whatever is at the mount point and makes sure the folder exists.
  MountResult PrepareMountPoint(const std::string& mount_point);
  // Whether the kernel mounts CIFS, after asking it to load the module.
  bool KernelHasCifs() const;
  MountResult MountCifs(const std::string& source, const std::string& point, std::string_view user,
                        std::string_view password);
  MountResult MountShareWithRclone(const std::string& source, const std::string& point,
                                   std::string_view user, std::string_view password);
  // Mounts the remote "vtx" that `settings` describe (lines of rclone's configuration) and
  // waits until the kernel shows the mount, named `device_name` in the mount table.
  MountResult MountWithRclone(const std::string& settings, std::string_view password,
                              const std::string& remote_path, const std::string& point,
                              const std::string& device_name);
  MountResult WaitForMount(const std::string& point) const;
  void RemoveOldFtpLogin(std::string_view drive) const;

  std::string mount_root_;
  ProgramRunner run_;
  std::string mount_table_;
  std::string filesystems_;
};

// "\\\\server\\share\\a\\" and "//server/share/a/" both give "//server/share/a".
std::string ShareSource(std::string_view remote);

}  // namespace vtx
